#include "Input/NameTable.h"

#include <algorithm>
#include <cstring>

#include <Poco/NumberParser.h>
#include <Poco/String.h>

const NameCode* findNameCode(const NameTable& table, const std::string& name)
{
    const char* key = name.c_str();
    const NameCode* row = std::lower_bound(table.begin(), table.end(), key,
                                           [](const NameCode& r, const char* k) { return std::strcmp(r.name, k) < 0; });
    // A name with an embedded NUL byte is never a name of the table.
    if (row != table.end() && std::strcmp(row->name, key) == 0 && std::strlen(key) == name.size())
        return row;
    return nullptr;
}

int lookupNameCode(const NameTable& table, const std::string& name)
{
    if (const NameCode* row = findNameCode(table, Poco::toLower(name)))
        return row->code;
    int number = 0;
    if (Poco::NumberParser::tryParse(name, number))
        return number;
    const NameCode* none = findNameCode(table, "none");
    return none ? none->code : -1;
}
