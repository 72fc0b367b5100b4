// The README's description of the layout record, for client authors, against what the
// parser builds and the record's wire order: each control and layout field listed once, in
// the order it is written, and every code the tables give is the code a layout gets.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Model/RecordFields.h"
#include "Remotes/LayoutParser.h"

namespace {

std::string readme()
{
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/README.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tables of the "### Layouts" section, in order, each as its rows' cells.
using Table = std::vector<std::vector<std::string>>;
std::vector<Table> layoutTables(const std::string& text)
{
    std::vector<Table> tables;
    const std::size_t start = text.find("\n### Layouts\n");
    if (start == std::string::npos)
        return tables;
    const std::size_t end = text.find("\n### ", start + 1);
    std::istringstream in(text.substr(start, end - start));
    std::string line;
    bool inTable = false;
    while (std::getline(in, line))
    {
        const bool row = line.rfind("|", 0) == 0;
        if (row && !inTable)
            tables.emplace_back();
        inTable = row;
        if (!row)
            continue;
        std::vector<std::string> cells;
        std::istringstream cellsIn(line.substr(1));
        std::string cell;
        while (std::getline(cellsIn, cell, '|'))
            cells.push_back(cell);
        if (cells.size() >= 3 && cells[0].find('`') != std::string::npos)
            tables.back().push_back(cells);
    }
    return tables;
}

// The names in backticks of the first cell of each row, in order.
std::vector<std::string> keysOf(const Table& table)
{
    std::vector<std::string> keys;
    const std::regex name("`([A-Za-z]+)`");
    for (const auto& row : table)
        for (std::sregex_iterator it(row[0].begin(), row[0].end(), name), last; it != last; ++it)
            keys.push_back((*it)[1]);
    return keys;
}

const std::vector<std::string>& rowOf(const Table& table, const std::string& key)
{
    static const std::vector<std::string> none(3);
    for (const auto& row : table)
        if (row[0].find("`" + key + "`") != std::string::npos)
            return row;
    return none;
}

// The "<number> <word>" pairs of a value cell.
std::vector<std::pair<int, std::string>> codesOf(const std::string& cell)
{
    std::vector<std::pair<int, std::string>> codes;
    const std::regex pair("(\\d+) ([a-z]+)");
    for (std::sregex_iterator it(cell.begin(), cell.end(), pair), last; it != last; ++it)
        codes.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    return codes;
}

int byteOf(char c)
{
    return static_cast<unsigned char>(c);
}

}  // namespace

TEST(ReadmeLayout, EveryFieldIsListedInItsWireOrder)
{
    const std::vector<Table> tables = layoutTables(readme());
    ASSERT_EQ(2u, tables.size()) << "a table of the layout's fields and one of a control's";
#define ZR_FIELD_NAME(kind, type, key) #key,
    const std::vector<std::string> layoutFields = {ZR_LAYOUT_FIELDS(ZR_FIELD_NAME)};
    const std::vector<std::string> controlFields = {ZR_CONTROL_FIELDS(ZR_FIELD_NAME)};
#undef ZR_FIELD_NAME
    EXPECT_EQ(layoutFields, keysOf(tables[0]));
    EXPECT_EQ(controlFields, keysOf(tables[1]));
}

TEST(ReadmeLayout, TheCodesOfTheTablesAreTheCodesALayoutGets)
{
    const std::vector<Table> tables = layoutTables(readme());
    ASSERT_EQ(2u, tables.size());
    const Table& control = tables[1];
    LayoutParser parser(Poco::Path("/tmp/"));
    struct Attribute
    {
        const char* key;
        const char* attribute;
        char (*read)(const Control&);
    };
    const Attribute attributes[] = {
        {"Type", "type", [](const Control& c) { return c.getType(); }},
        {"Visibility", "visibility", [](const Control& c) { return c.getVisibility(); }},
        {"TextAlign", "textalign", [](const Control& c) { return c.getTextAlign(); }},
        {"Scroll", "scroll", [](const Control& c) { return c.getScroll(); }},
        {"Scale", "scale", [](const Control& c) { return c.getScale(); }},
    };
    for (const Attribute& attribute : attributes)
    {
        const auto codes = codesOf(rowOf(control, attribute.key)[2]);
        EXPECT_GE(codes.size(), 3u) << attribute.key;
        for (const auto& code : codes)
        {
            Control built;
            parser.setControlProperty(built, attribute.attribute, code.second, "");
            EXPECT_EQ(code.first, byteOf(attribute.read(built))) << attribute.key << " " << code.second;
        }
    }

    std::istringstream icons(rowOf(control, "Icon")[2].substr(rowOf(control, "Icon")[2].find("list `") + 6));
    std::string icon;
    int number = 0;
    while (icons >> icon && icon.find('`') == std::string::npos)
        EXPECT_EQ(number++, LayoutParser::findIconCode(icon)) << icon;
    EXPECT_EQ(number, LayoutParser::findIconCode(icon.substr(0, icon.find('`')))) << "the list's last icon";
    EXPECT_EQ(-1, LayoutParser::findIconCode("nosuchicon"));

    Layout layout;
    for (const auto& code : codesOf(rowOf(tables[0], "Orientation")[2]))
    {
        parser.setLayoutProperty(layout, "orientation", code.second, "");
        EXPECT_EQ(code.first, byteOf(layout.getOrientation())) << code.second;
    }
}
