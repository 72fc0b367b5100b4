#pragma once

#include <cstddef>
#include <string>

// One row of a key or button name table: a lower-case name and its code.
struct NameCode
{
    const char* name;
    int code;
};

// A constant table of names sorted by their bytes (strcmp order), each name once.
struct NameTable
{
    const NameCode* rows;
    std::size_t size;

    const NameCode* begin() const { return rows; }
    const NameCode* end() const { return rows + size; }
};

// The code of `name` in `table`: the name with ASCII capitals folded is matched
// exactly; else the name itself read as a decimal integer ("," may separate
// thousands); else the code of the table's "none" (-1). Any thread.
int lookupNameCode(const NameTable& table, const std::string& name);

// The row of exactly `name`, or null. Any thread.
const NameCode* findNameCode(const NameTable& table, const std::string& name);

namespace nametable {

constexpr int compare(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

// True when every name sorts strictly after the one before it, as the binary
// search of the look-ups requires.
template <std::size_t N>
constexpr bool isStrictlySorted(const NameCode (&rows)[N])
{
    for (std::size_t i = 1; i < N; ++i)
        if (compare(rows[i - 1].name, rows[i].name) >= 0)
            return false;
    return true;
}

}  // namespace nametable
