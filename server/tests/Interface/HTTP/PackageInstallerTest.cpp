#include "Interface/HTTP/PackageInstaller.h"

#include <sstream>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Zip/ZipArchive.h>

#include "App/TempFolder.h"
#include "ZipFixture.h"

namespace {

struct NameCase
{
    const char* given;
    const char* expected;  // null: refused
};

TEST(PackageInstaller, PackageNameIsTheLastComponentWithoutExtensionAndPlain)
{
    const NameCase cases[] = {
        {"media.zip", "media"}, {"dir/my.remote.zip", "my.remote"}, {"media", "media"}, {"C:\\x\\pkg.zip", "pkg"},
        {"", nullptr},          {".zip", nullptr},                  {"..", nullptr},   {"...zip", nullptr},
        {"a b.zip", nullptr},   {"dir/", nullptr},                  {"caf\xc3\xa9.zip", nullptr},
    };
    for (const NameCase& c : cases)
    {
        if (c.expected)
            EXPECT_EQ(c.expected, PackageInstaller::packageName(c.given)) << c.given;
        else
            EXPECT_THROW(PackageInstaller::packageName(c.given), PackageRefusedException) << c.given;
    }
}

TEST(PackageInstaller, EntryNamesMustStayBelowTheTarget)
{
    for (const char* safe : {"a.lua", "media/meta.prop", "./a/b", "a//b", "a..b/c..", "d/"})
        EXPECT_TRUE(PackageInstaller::isSafeEntryName(safe)) << safe;
    for (const char* unsafe : {"", "/tmp/x.lua", "../x.lua", "..", "../d/", "a/../../x", "a/..", "~/x", "a\\..\\x",
                               "a\\b", "C:/x", "./", "."})
        EXPECT_FALSE(PackageInstaller::isSafeEntryName(unsafe)) << unsafe;
}

class InstallerFixture : public ::testing::Test
{
protected:
    // Checks and unpacks `zip` below <root>/target; throws as the installer does.
    void install(const std::string& zip, const PackageInstaller& installer = PackageInstaller())
    {
        const std::string archivePath = root.file("package.zip");
        std::istringstream body(zip);
        installer.spool(body, archivePath);
        std::ifstream in(archivePath, std::ios::binary);
        const Poco::Zip::ZipArchive archive(in);
        installer.check(archive);
        installer.unpack(archive, archivePath, Poco::Path(target()));
    }

    std::string target() { return root.file("target"); }
    bool exists(const std::string& path) { return Poco::File(path).exists(); }

    TempFolder root;
};

TEST_F(InstallerFixture, UnpacksFoldersAndReplacesFiles)
{
    install(makeZip({{"media/", ""}, {"media/meta.prop", "meta.id=media\n"}, {"media/sub/remote.lua", "x = 1"}}));
    EXPECT_EQ("x = 1", TempFolder::read(target() + "/media/sub/remote.lua"));
    install(makeZip({{"media/sub/remote.lua", "x = 2"}}));
    EXPECT_EQ("x = 2", TempFolder::read(target() + "/media/sub/remote.lua"));
    EXPECT_EQ("meta.id=media\n", TempFolder::read(target() + "/media/meta.prop"));
}

TEST_F(InstallerFixture, RefusesUnsafeArchivesBeforeWritingAnything)
{
    const std::string good = "good/meta.prop";
    const std::string cases[] = {
        patchZip(makeZip({{good, "m"}, {"XX/x.lua", "evil"}}), "XX/x.lua", "../x.lua"),
        patchZip(makeZip({{good, "m"}, {"Xtmp/x.lua", "evil"}}), "Xtmp/x.lua", "/tmp/x.lua"),
        // A folder entry that climbs out: the library's own decompressor stops half-way on it.
        patchZip(makeZip({{good, "m"}, {"XX/d/", ""}, {"late.lua", "x"}}), "XX/d/", "../d/"),
        markSymbolicLink(makeZip({{good, "m"}, {"link", "/etc/passwd"}}), "link"),
    };
    for (const std::string& zip : cases)
    {
        EXPECT_ANY_THROW(install(zip));
        EXPECT_FALSE(exists(target() + "/good/meta.prop"));
        EXPECT_FALSE(exists(target() + "/late.lua"));
        EXPECT_FALSE(exists(root.file("x.lua")));
        EXPECT_FALSE(exists(root.file("d")));
        EXPECT_FALSE(exists(target() + "/link"));
    }
}

TEST_F(InstallerFixture, BoundsTheArchiveTheEntriesAndTheirSize)
{
    const std::string zip = makeZip({{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}});
    PackageInstaller::Limits small;
    small.maxArchiveBytes = zip.size() - 1;
    EXPECT_THROW(install(zip, PackageInstaller(small)), PackageTooLargeException);
    PackageInstaller::Limits few;
    few.maxEntries = 1;
    EXPECT_THROW(install(zip, PackageInstaller(few)), PackageTooLargeException);
    PackageInstaller::Limits tight;
    tight.maxTotalBytes = 1999;
    EXPECT_THROW(install(zip, PackageInstaller(tight)), PackageTooLargeException);
    EXPECT_FALSE(exists(target() + "/a"));
    install(zip);
    EXPECT_EQ(std::string(1000, 'b'), TempFolder::read(target() + "/b"));
}

TEST_F(InstallerFixture, NeverFollowsSymbolicLinksOnDisk)
{
    const std::string outside = root.file("outside");
    Poco::File(outside).createDirectories();
    Poco::File(target()).createDirectories();
    ASSERT_EQ(0, ::symlink(outside.c_str(), (target() + "/media").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/file").c_str(), (target() + "/file").c_str()));
    EXPECT_THROW(install(makeZip({{"media/meta.prop", "m"}})), PackageRefusedException);
    EXPECT_ANY_THROW(install(makeZip({{"file", "m"}})));
    EXPECT_FALSE(exists(outside + "/meta.prop"));
    EXPECT_FALSE(exists(outside + "/file"));
}

} // namespace
