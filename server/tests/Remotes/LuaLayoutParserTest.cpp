#include "Remotes/LuaLayoutParser.h"

#include <string>

#include <lua.hpp>

#include <gtest/gtest.h>
#include <Poco/Exception.h>

namespace {

// A bare Lua state that evaluates one expression onto its stack.
class LuaTable
{
public:
    explicit LuaTable(const std::string& expression) : _state(luaL_newstate())
    {
        luaL_openlibs(_state);
        if (luaL_dostring(_state, ("return " + expression).c_str()) != 0)
            ADD_FAILURE() << lua_tostring(_state, -1);
    }
    ~LuaTable() { lua_close(_state); }
    LuaTable(const LuaTable&) = delete;
    LuaTable& operator=(const LuaTable&) = delete;

    lua_State* state() const { return _state; }

    Layout layout()
    {
        Layout layout;
        const int top = lua_gettop(_state);
        parseLuaLayout(_state, -1, Poco::Path("/tmp/"), layout);
        EXPECT_EQ(lua_gettop(_state), top);
        return layout;
    }

private:
    lua_State* _state;
};

} // namespace

TEST(LuaLayoutParser, GeneratedIdsAndStructuralKeys)
{
    LuaTable table("{ Default = 'x', default = { type = 'grid', { type = 'button', x = 10, checked = true,"
                   " weight = 'wrap', progress = 2.5, onclick = '@menu' } } }");
    Layout layout = table.layout();
    const Control& grid = layout.getDefault();
    EXPECT_EQ(grid.getID(), "___1_lua");
    ASSERT_EQ(grid.getChildren().size(), 1u);
    const Control& button = grid.getChildren()[0];
    EXPECT_EQ(button.getID(), "___0_lua");
    EXPECT_EQ(button.getX(), 10);
    EXPECT_TRUE(button.getChecked());
    EXPECT_EQ(button.getWeight(), 0);
    EXPECT_EQ(button.getProgress(), 0);
    EXPECT_EQ(button.getOnTap().getName(), "@menu");
    EXPECT_FALSE(button.getOnTap().hasHelp());
}

TEST(LuaLayoutParser, ChildrenEntries)
{
    LuaTable replaced("{ default = { { type = 'label' }, children = { { type = 'button' } }, Children = 1 } }");
    const Control root = replaced.layout().getDefault();
    ASSERT_EQ(root.getChildren().size(), 1u);
    EXPECT_EQ(root.getChildren()[0].getType(), 3);

    LuaTable empty("{ default = { children = {} } }");
    EXPECT_TRUE(empty.layout().getDefault().hasChildren());
    EXPECT_TRUE(empty.layout().getDefault().getChildren().empty());

    LuaTable none("{ default = 5 }");
    Layout layout = none.layout();
    EXPECT_TRUE(layout.hasDefault());
    EXPECT_FALSE(layout.getDefault().hasID());

    LuaTable notATable("'text'");
    EXPECT_EQ(notATable.layout().hash(), Layout().hash());
}

TEST(LuaLayoutParser, RefusesTablesThatNestTooDeeplyOrHoldThemselves)
{
    LuaTable cycle("(function() local t = {} t[1] = t return { default = t } end)()");
    Layout layout;
    EXPECT_THROW(parseLuaLayout(cycle.state(), -1, Poco::Path("/tmp/"), layout), Poco::Exception);
    EXPECT_EQ(lua_gettop(cycle.state()), 1);

    LuaTable deep("(function() local t = {} for i = 1, 1000 do t = { children = { t } } end return t end)()");
    Control control;
    EXPECT_THROW(parseLuaControl(deep.state(), -1, Poco::Path("/tmp/"), control), Poco::Exception);

    LuaTable fine("(function() local t = {} for i = 1, 30 do t = { t } end return t end)()");
    EXPECT_NO_THROW(parseLuaControl(fine.state(), 1, Poco::Path("/tmp/"), control));
}
