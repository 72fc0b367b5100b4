#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <Poco/File.h>

#include "Fakes/ScopedEnvironment.h"
#include "LuaTestSupport.h"

namespace {

// A script state whose remote folder, HOME and TMPDIR are private temporary folders.
class FsModuleTest : public ::testing::Test
{
protected:
    std::string folder() const { return _script.folder().path() + "/"; }
    std::string file(const std::string& name) const { return folder() + name; }
    // Lua's quoted form of `text`.
    static std::string quoted(const std::string& text) { return "[[" + text + "]]"; }

    struct Case
    {
        std::string expression;
        std::string expected;
    };
    void expectAll(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) EXPECT_EQ(c.expected, _script.eval(c.expression)) << c.expression;
    }

    TempFolder _home;
    TempFolder _temp;
    ScopedEnvironment _homeVariable{"HOME", _home.path()};
    ScopedEnvironment _tempVariable{"TMPDIR", _temp.path()};
    ScopedEnvironment _subVariable{"SUB", "a"};
    ScriptState _script;
};

TEST_F(FsModuleTest, ResolvesAndTakesPathsApartAgainstTheRemoteFolder)
{
    const std::string remote = folder();
    const std::string above = Poco::Path(remote).parent().toString();
    const std::string home = _home.path() + "/";
    expectAll({
        {"libs.fs.remotefile()", remote + "remote.lua"},
        {"libs.fs.remotedir()", remote},
        {"libs.fs.path('data/x.txt')", remote + "data/x.txt"},
        {"libs.fs.path('../Other/y')", above + "Other/y"},
        {"libs.fs.path('')", remote},
        {"libs.fs.path(12)", remote + "12"},
        {"libs.fs.path('/etc/hosts')", "/etc/hosts"},
        {"libs.fs.absolute('x/./y/../z')", remote + "x/z"},
        {"libs.fs.path('~/music')", home + "music"},
        {"libs.fs.path('$HOME/music')", home + "music"},
        {"libs.fs.path('$SUB/x')", remote + "$SUB/x"},
        {"libs.fs.expand('$SUB/x')", "a/x"},
        {"libs.fs.expand('~/m')", home + "m"},
        {"libs.fs.homedir()", home},
        {"libs.fs.combine('a', 'b', 'c.txt')", "a/b/c.txt"},
        {"libs.fs.combine('a/', 'b')", "a/b"},
        {"libs.fs.combine('a', 'b/c')", "a/b/c"},
        {"libs.fs.combine('a', '/b')", "a//b"},
        {"libs.fs.combine('a//b')", "a/b"},
        {"libs.fs.name('x/archive.tar.gz')", "archive.tar"},
        {"libs.fs.fullname('x/archive.tar.gz')", "archive.tar.gz"},
        {"libs.fs.extension('x/archive.tar.gz')", "gz"},
        {"libs.fs.name('.bashrc')", ".bashrc"},
        {"libs.fs.extension('.bashrc')", ""},
        {"libs.fs.name('music/')", "music"},
        {"libs.fs.fullname('music/')", "music"},
        {"libs.fs.extension('music.d/')", ""},
        {"libs.fs.name('music.d/')", "music.d"},
        {"libs.fs.fullname('music.d/')", "music.d"},
        {"libs.fs.name('/')", ""},
        {"libs.fs.parent('/a/b/c.txt')", "/a/b/"},
        {"libs.fs.parent('/a/b/')", "/a/"},
        {"libs.fs.parent('/')", "/"},
        {"libs.fs.ishidden('missing/.x')", "true"},
        {"libs.fs.ishidden('.git/')", "true"},
        {"libs.fs.ishidden('a.git')", "false"},
        {"(function() local r = libs.fs.roots() return #r .. r[1] end)()", "1/"},
        {"libs.fs.workingdir():sub(-1)", "/"},
        {"libs.fs.appdir():sub(-1)", "/"},
        {"libs.fs.special()", "error: not implemented"},
        {"libs.fs.path()", "error: caught (...)"},
        {"libs.fs.isdir({})", "error: caught (...)"},
        {"libs.fs.combine('a', {})", "error: caught (...)"},
    });
}

TEST_F(FsModuleTest, WorksWithoutAContextOnlyWhereNoRemoteIsNeeded)
{
    ScriptState outside(false);
    outside.run("context = nil");
    const std::string noContext = "error: Exception: context not available at current execution state";
    EXPECT_EQ(_home.path() + "/", outside.eval("libs.fs.homedir()"));
    EXPECT_EQ("/", outside.eval("libs.fs.workingdir():sub(-1)"));
    EXPECT_EQ("/", outside.eval("libs.fs.appdir():sub(-1)"));
    for (const char* call : {"libs.fs.expand('x')", "libs.fs.temp()", "libs.fs.roots()", "libs.fs.read('x')",
                             "libs.fs.list('.')"})
        EXPECT_EQ(noContext, outside.eval(call)) << call;
}

TEST_F(FsModuleTest, QueriesFollowLinksAndNameTheResolvedPathInErrors)
{
    TempFolder::write(file("data.bin"), std::string("12345\0" "78", 8));
    Poco::File(file("sub")).createDirectory();
    ASSERT_EQ(0, ::symlink(file("nowhere").c_str(), file("dangling").c_str()));
    ASSERT_EQ(0, ::symlink(file("sub").c_str(), file("linked").c_str()));
    // 12:00:00.9 UTC on 2021-06-01 counts as 12:00:00.
    const timespec times[2] = {{1622548800, 900000000}, {1622548800, 900000000}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file("data.bin").c_str(), times, 0));
    struct stat status;
    ASSERT_EQ(0, ::stat(file("data.bin").c_str(), &status));

    expectAll({
        {"libs.fs.exists('data.bin')", "true"},
        {"libs.fs.isfile('data.bin')", "true"},
        {"libs.fs.isdir('data.bin')", "false"},
        {"libs.fs.isdir('sub/')", "true"},
        {"libs.fs.isdir('linked')", "true"},
        {"libs.fs.size('data.bin')", "8"},
        {"libs.fs.modified('data.bin')", "1622548800"},
        {"libs.fs.created('data.bin')", std::to_string(status.st_ctim.tv_sec)},
        {"libs.fs.exists('missing')", "false"},
        {"libs.fs.exists('dangling')", "false"},
        {"libs.fs.isfile('missing')", "error: File not found: " + file("missing")},
        {"libs.fs.size('missing')", "error: File not found: " + file("missing")},
        {"libs.fs.modified('dangling')", "error: File not found: " + file("dangling")},
    });
}

TEST_F(FsModuleTest, TempNamesAreFreshRandomAndNotCreated)
{
    const std::string first = _script.eval("libs.fs.temp()");
    const std::string second = _script.eval("libs.fs.temp()");
    const std::regex form(_temp.path() + "/tmp" + std::to_string(::getpid()) + "[a-z]{8}");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_NE(first, second);
    EXPECT_FALSE(Poco::File(first).exists());
    EXPECT_FALSE(Poco::File(second).exists());
}

TEST_F(FsModuleTest, ReadsAndWritesExactBytesAndLines)
{
    TempFolder::write(file("mixed.txt"), "a\r\nb\rc\n");
    TempFolder::write(file("gaps.txt"), "a\n\nb");
    TempFolder::write(file("empty.txt"), "");
    TempFolder::write(file("zero.bin"), std::string("x\0y\nz", 5));
    const std::string lines = "(function(p) local t = libs.fs.readlines(p) local out = {} "
                              "for i = 1, #t do out[i] = '<' .. t[i] .. '>' end return #t .. table.concat(out) end)";
    expectAll({
        {lines + "('mixed.txt')", "4<a><b><c><>"},
        {lines + "('gaps.txt')", "3<a><><b>"},
        {lines + "('empty.txt')", "0"},
        {lines + "('zero.bin')", "2<x><z>"},
        {"#libs.fs.read('zero.bin')", "5"},
        {"libs.fs.read('missing')", "error: File not found: " + file("missing")},
    });

    const struct {
        const char* call;
        std::string content;
    } writes[] = {
        {"libs.fs.write('w.txt', 42)", "42"},
        {"libs.fs.write('w.txt', true)", "true"},
        {"libs.fs.write('w.txt', 1.5)", "1.5"},
        {"libs.fs.write('w.txt', nil)", "nil"},
        {"libs.fs.write('w.txt')", "no value"},
        {"libs.fs.writelines('w.txt', {'x', 'y'})", "x\ny\n"},
        {"libs.fs.writelines('w.txt', 'x')", ""},
        {"libs.fs.writelines('w.txt', {'x'}, 'y')", ""},
        {"libs.fs.write('w.txt', 'keep') libs.fs.appendlines('w.txt')", "keep"},
        {"libs.fs.appendlines('w.txt', {1, 'z'})", "keep1\nz\n"},
        {"libs.fs.write('w.txt', 'a\\0b')", std::string("a\0b", 3)},
    };
    for (const auto& w : writes) {
        ASSERT_EQ("", _script.run(w.call)) << w.call;
        EXPECT_EQ(w.content, TempFolder::read(file("w.txt"))) << w.call;
    }
    ASSERT_EQ("", _script.run("libs.fs.append('twice.txt', 'a') libs.fs.append('twice.txt', 'a') "
                              "libs.fs.appendlines('created.txt')"));
    EXPECT_EQ("aa", TempFolder::read(file("twice.txt")));
    EXPECT_TRUE(Poco::File(file("created.txt")).exists());
    EXPECT_EQ("x\ny\n", _script.eval("(function() libs.fs.writelines('w.txt', {'x', 'y'}) "
                                     "return libs.fs.read('w.txt') end)()"));
}

TEST_F(FsModuleTest, WriteFailuresAfterOpeningAreReported)
{
    // /dev/full opens and takes nothing: each write must fail, not pass for success.
    for (const char* call : {"libs.fs.write('/dev/full', 'x')", "libs.fs.append('/dev/full', 'x')",
                             "libs.fs.writelines('/dev/full', {'x'})", "libs.fs.appendlines('/dev/full', {'x'})"}) {
        const std::string error = _script.run(call);
        EXPECT_NE(std::string::npos, error.find("no space left on device: /dev/full")) << call << ": " << error;
    }
    EXPECT_EQ("File not found: " + file("nofolder/x.txt"), _script.run("libs.fs.write('nofolder/x.txt', 'x')"));
}

TEST_F(FsModuleTest, CreatesDeletesCopiesAndMovesWithoutFollowingLinks)
{
    TempFolder outside;
    TempFolder::write(outside.file("target.txt"), "outside");
    TempFolder::write(file("a.txt"), "A");
    TempFolder::write(file("b.txt"), "old");
    Poco::File(file("backup")).createDirectory();
    Poco::File(file("tree/inner")).createDirectories();
    TempFolder::write(file("tree/inner/f.txt"), "f");
    ASSERT_EQ(0, ::symlink(outside.file("target.txt").c_str(), file("tree/link").c_str()));
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), file("tree/folderlink").c_str()));
    ASSERT_EQ(0, ::symlink(file("nowhere").c_str(), file("dangling").c_str()));

    const struct {
        const char* call;
        std::string error;
    } steps[] = {
        {"libs.fs.createfile('a.txt')", ""},
        {"libs.fs.createfile('new.txt')", ""},
        {"libs.fs.createdirs('a.txt')", ""},
        {"libs.fs.createdirs('deep/er/est')", ""},
        {"libs.fs.createdir('deep')", ""},
        {"libs.fs.createdir('x/y')", "File not found: " + file("x/y")},
        {"libs.fs.createdir('a.txt')", "File exists: " + file("a.txt")},
        {"libs.fs.delete('missing')", ""},
        {"libs.fs.delete('dangling')", ""},
        {"libs.fs.delete('tree')", "Directory not empty: " + file("tree")},
        {"libs.fs.copy('a.txt', 'backup/')", ""},
        {"libs.fs.copy('a.txt', 'b.txt')", ""},
        {"libs.fs.copy('tree', 'copied')", ""},
        {"libs.fs.move('new.txt', 'backup/moved.txt')", ""},
        {"libs.fs.rename('backup/moved.txt', 'renamed.txt')", ""},
        {"libs.fs.rename('missing', 'other')", "File not found: " + file("missing")},
        {"libs.fs.copy('missing', 'other')", "File not found: " + file("missing")},
        {"libs.fs.delete('tree', true)", ""},
        // The README's whole-file replacement: written beside, renamed over the old one.
        {"libs.fs.write('c.txt', 'old') libs.fs.write('c.txt.new', 'new') libs.fs.rename('c.txt.new', 'c.txt')", ""},
    };
    for (const auto& step : steps) EXPECT_EQ(step.error, _script.run(step.call)) << step.call;

    EXPECT_EQ("A", TempFolder::read(file("a.txt")));
    EXPECT_TRUE(Poco::File(file("deep/er/est")).isDirectory());
    EXPECT_EQ("A", TempFolder::read(file("backup/a.txt")));
    EXPECT_EQ("A", TempFolder::read(file("b.txt")));
    EXPECT_EQ("f", TempFolder::read(file("copied/inner/f.txt")));
    EXPECT_FALSE(Poco::File(file("new.txt")).exists());
    EXPECT_TRUE(Poco::File(file("renamed.txt")).exists());
    EXPECT_FALSE(Poco::File(file("tree")).exists());
    EXPECT_EQ("new", TempFolder::read(file("c.txt")));
    EXPECT_FALSE(Poco::File(file("c.txt.new")).exists());
    // The links went with the tree; what they pointed to stays.
    EXPECT_EQ("outside", TempFolder::read(outside.file("target.txt")));
    EXPECT_TRUE(Poco::File(outside.path()).isDirectory());
    struct stat status;
    EXPECT_EQ(0, ::lstat(file("dangling").c_str(), &status));
}

TEST_F(FsModuleTest, ListsEntriesInCaseFoldedNameOrder)
{
    Poco::File(file("d/c")).createDirectories();
    Poco::File(file("d/.git")).createDirectory();
    Poco::File(file("empty")).createDirectory();
    for (const char* name : {"b.txt", "A.txt", "_x"}) TempFolder::write(file(std::string("d/") + name), name);
    ASSERT_EQ(0, ::symlink(file("nowhere").c_str(), file("d/dangling").c_str()));
    ASSERT_EQ(0, ::symlink(file("nowhere").c_str(), file("d/.hiddenlink").c_str()));
    const std::string d = file("d/");
    const std::string listing = "(function(...) return table.concat(libs.fs.%s(...), ',') end)";
    const auto call = [&](const char* function, const std::string& arguments) {
        char text[256];
        std::snprintf(text, sizeof(text), listing.c_str(), function);
        return _script.eval(text + ("(" + arguments + ")"));
    };
    EXPECT_EQ(d + "_x," + d + "A.txt," + d + "b.txt," + d + "c", call("list", "'d'"));
    EXPECT_EQ(d + ".git," + d + "_x," + d + "A.txt," + d + "b.txt," + d + "c", call("list", "'d/', true"));
    EXPECT_EQ(d + "c", call("dirs", "'d'"));
    EXPECT_EQ(d + ".git," + d + "c", call("dirs", "'d', 1"));
    EXPECT_EQ(d + "_x," + d + "A.txt," + d + "b.txt", call("files", "'d', false"));
    EXPECT_EQ("", call("list", "'empty'"));
    EXPECT_EQ("error: File not found: " + file("missing/"), call("list", "'missing'"));

    // Upper case compares as lower case, 0xFF below everything, a prefix first.
    Poco::File(file("order")).createDirectory();
    for (const char* name : {"B", "a", "ab", "\xff", "\xe9", "Z1"}) TempFolder::write(file(std::string("order/") + name), "");
    const std::string o = file("order/");
    EXPECT_EQ(o + "\xff," + o + "a," + o + "ab," + o + "B," + o + "Z1," + o + "\xe9", call("files", "'order'"));
}

} // namespace
