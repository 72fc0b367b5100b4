#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/File.h>

#include "Fakes/ScopedEnvironment.h"
#include "LuaTestSupport.h"

namespace {

// A script state with a private TMPDIR, where the module writes its script files.
class ScriptModuleTest : public ::testing::Test
{
protected:
    std::vector<std::string> tempEntries() const
    {
        std::vector<std::string> names;
        Poco::File(_temp.path()).list(names);
        return names;
    }

    TempFolder _temp;
    ScriptState _script;  // its remote folder lies outside the private TMPDIR
    ScopedEnvironment _tempVariable{"TMPDIR", _temp.path()};
};

TEST_F(ScriptModuleTest, RunsLinesInTheRemoteFolderAndReturnsWhatTheyPrinted)
{
    const std::string results = "(function(...) local o, e, r = ... return type(o) .. ':' .. tostring(o) .. '|' .. e .. '|' .. r end)";
    const std::string folder = _script.folder().path();
    const struct {
        std::string call;
        std::string expected;
    } cases[] = {
        {"libs.script.default('echo hello')", "string:hello||0"},
        {"libs.script.shell('echo hello')", "string:hello||0"},
        {"os.script('echo hello')", "string:hello||0"},
        {"libs.script.default('echo TRUE')", "boolean:true||0"},
        {"libs.script.default('echo', 'echo \" False \"', 'echo')", "boolean:false||0"},
        {"libs.script.default('echo out', 'echo err >&2', 'exit 3')", "string:out|err|3"},
        {"libs.script.default('cat <<EOF', 42, 'EOF')", "string:42||0"},
        {"libs.script.default('pwd')", "string:" + folder + "||0"},
        {"libs.script.default()", "string:||0"},
        {"libs.script.default({'echo ignored'})", "string:||0"},
        {"libs.script.default('kill -9 $$')", "string:||265"},
        // An interpreter line of its own is kept, and nothing is put before it.
        {"libs.script.default('#!/bin/cat', 'body')", "string:#!/bin/cat\nbody||0"},
        {"libs.script.default('  #!/bin/cat', 'echo sh')", "string:sh||0"},
        {"libs.script.default('#!/no/such/interpreter')", "string:||72"},
        // The file: owner-only, executable, under a random name in the temporary folder.
        {"libs.script.default('stat -c %a \"$0\"')", "string:700||0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, _script.eval(results + "(" + c.call + ")")) << c.call;

    const std::string name = _script.eval("libs.script.default('echo \"$0\"')");
    EXPECT_TRUE(std::regex_match(name, std::regex(_temp.path() + "/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << name;
    EXPECT_NE(name, _script.eval("libs.script.default('echo \"$0\"')"));
    EXPECT_EQ(std::vector<std::string>(), tempEntries());
}

TEST_F(ScriptModuleTest, ReportsArgumentFileAndContextErrors)
{
    EXPECT_EQ("caught (...)", _script.run("libs.script.default('echo', {})"));
    {
        ScopedEnvironment missing("TMPDIR", _temp.file("missing"));
        const std::string error = _script.run("libs.script.default('echo x')");
        EXPECT_EQ(0u, error.find("File not found: " + _temp.file("missing") + "/")) << error;
    }
    EXPECT_EQ(std::vector<std::string>(), tempEntries());
    ScriptState outside(false);
    outside.run("context = nil");
    EXPECT_EQ("Exception: context not available at current execution state", outside.run("os.script('echo x')"));
}

} // namespace
