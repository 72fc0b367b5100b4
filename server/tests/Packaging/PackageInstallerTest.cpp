#include "Packaging/PackageInstaller.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Zip/ZipArchive.h>

#include "App/TempFolder.h"
#include "Fakes/ScopedEnvironment.h"
#include "Packaging/FolderTree.h"
#include "Packaging/SpoolFile.h"
#include "Remotes/Loader.h"
#include "Util/AtomicFile.h"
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
    // Checks and installs `zip` as <root>/target; throws as the installer does.
    void install(const std::string& zip, const PackageInstaller& installer = PackageInstaller())
    {
        SpoolFile spooled;
        std::istringstream body(zip);
        const std::uint64_t size = installer.spool(body, spooled.stream());
        const ZipDirectory directory = installer.readDirectory(spooled.rewound(), size);
        const Poco::Zip::ZipArchive archive(spooled.rewound());
        PackageInstaller::check(archive, directory);
        installer.install(archive, spooled.stream(), Poco::Path(target()));
    }

    std::string target() { return root.file("target"); }
    bool exists(const std::string& path) { return Poco::File(path).exists(); }
    // The names in the folder above the target: the target and any work folders.
    std::vector<std::string> rootEntries()
    {
        std::vector<std::string> names;
        Poco::File(root.path()).list(names);
        std::sort(names.begin(), names.end());
        return names;
    }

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
        EXPECT_TRUE(rootEntries().empty());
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

struct HostileCase
{
    const char* what;
    std::string zip;
    const char* message;
};

TEST_F(InstallerFixture, RefusesHostileRecordsBeforeTheLibraryReadsThem)
{
    const RawEntry meta{"m/meta.prop", "meta.id=m\n"};
    const std::string meta64 = rawZip({meta});
    // 2^62 bytes: a library that reads the record first fails to allocate them.
    const std::string zip64 = rawZip({meta}, zip64EndRecords(1ull << 62, meta64.size() - 22));
    std::string hidden("PK\x06\x06", 4);
    putLittle(hidden, 1ull << 62, 8);
    const HostileCase cases[] = {
        {"empty name", rawZip({meta, {"", "x"}}), "empty entry name"},
        {"ZIP64 end record", zip64, "ZIP64"},
        {"ZIP64 record in the data of an entry sized after its data",
         makeZip({{"m/meta.prop", "m"}, {"m/data", hidden + std::string(64, 'x')}}, false, true), "ZIP64"},
        {"repeated name", rawZip({meta, {"a", "1"}, {"a", "2"}}), "repeated entry name: a"},
        {"repeated path", rawZip({meta, {"a/b", "1"}, {"./a//b", "2"}}), "repeated entry name"},
        {"file and folder", rawZip({meta, {"a", "1"}, {"a/b", "2"}}), "both a file and a folder: a"},
        {"bytes between the records", rawZip({meta}, "junk"), "not where its end record says"},
        {"stored entry declaring another size", rawZip({meta, {"a", "1", 5}}), "damaged entry: a"},
    };
    for (const HostileCase& c : cases)
    {
        try
        {
            install(c.zip);
            ADD_FAILURE() << c.what << ": accepted";
        }
        catch (const PackageRefusedException& e)
        {
            EXPECT_NE(std::string::npos, e.displayText().find(c.message)) << c.what << ": " << e.displayText();
        }
        EXPECT_TRUE(rootEntries().empty()) << c.what;
    }
}

TEST_F(InstallerFixture, SizesAfterTheDataAndAnArchiveCommentAreAccepted)
{
    install(makeZip({{"m/meta.prop", "meta.id=m\n"}, {"m/remote.lua", std::string(5000, 'x')}}, false));
    EXPECT_EQ(std::string(5000, 'x'), TempFolder::read(target() + "/m/remote.lua"));

    std::ostringstream out;
    Poco::Zip::Compress compress(out, true);
    std::istringstream content("y");
    compress.addFile(content, Poco::DateTime(), Poco::Path("m/layout.xml", Poco::Path::PATH_UNIX));
    compress.setZipComment("made by hand, PK\x05\x06 and all");
    compress.close();
    install(out.str());
    EXPECT_EQ("y", TempFolder::read(target() + "/m/layout.xml"));
}

TEST_F(InstallerFixture, FoldersOnTheEntriesPathsCountAsEntries)
{
    const std::string zip = makeZip({{"a/b/c/d/e/f/g/h/i/file", "x"}});
    PackageInstaller::Limits few;
    few.maxEntries = 9;
    EXPECT_THROW(install(zip, PackageInstaller(few)), PackageTooLargeException);
    EXPECT_TRUE(rootEntries().empty());
    few.maxEntries = 10;
    install(zip, PackageInstaller(few));
    EXPECT_EQ("x", TempFolder::read(target() + "/a/b/c/d/e/f/g/h/i/file"));
}

// Runs `body` in a child process and returns its exit status as waitpid reports it.
int inChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        int code = 3;
        try
        {
            code = body();
        }
        catch (...)
        {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(InstallerFixture, BombIsRefusedWithLessThanTheCapWritten)
{
    const std::string zeros(8 * 1024 * 1024, '\0');
    const std::string honest = makeZip({{"m/meta.prop", "m"}, {"m/zeros", zeros}});
    // The same archive whose records both claim 1000 bytes for the entry.
    const std::string lying = declareSize(honest, "m/zeros", 1000);
    ASSERT_LT(honest.size(), 64u * 1024);
    PackageInstaller::Limits limits;
    limits.maxTotalBytes = 1024 * 1024;
    for (const std::string& zip : {honest, lying})
    {
        // No file of the child may grow past the cap: a write beyond it fails instead.
        const int status = inChild([&] {
            const rlimit cap{limits.maxTotalBytes, limits.maxTotalBytes};
            ::signal(SIGXFSZ, SIG_IGN);
            ::setrlimit(RLIMIT_FSIZE, &cap);
            try
            {
                install(zip, PackageInstaller(limits));
            }
            catch (const PackageTooLargeException&)
            {
                return 0;
            }
            catch (...)
            {
                return 1;
            }
            return 2;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(rootEntries().empty());
    }
}

TEST_F(InstallerFixture, KilledBetweenEntriesLeavesTheOldPackageWhole)
{
    const std::string update =
        makeZip({{"m/meta.prop", "new"}, {"m/remote.lua", "new"}, {"m/layout.xml", "new"}});
    for (int entries : {1, 2})
    {
        const int status = inChild([&] {
            int count = 0;
            install(update, PackageInstaller(PackageInstaller::Limits(), [&](const std::string&) {
                        if (++count == entries)
                            ::raise(SIGKILL);
                    }));
            return 0;
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_FALSE(exists(target()));
        ASSERT_EQ(1u, rootEntries().size());
        EXPECT_EQ(0u, rootEntries()[0].find(Loader::kWorkFolderPrefix));
        EXPECT_EQ(1u, PackageInstaller::removeUnfinished(root.path()));
        EXPECT_TRUE(rootEntries().empty());
    }

    install(makeZip({{"m/meta.prop", "old"}, {"m/remote.lua", "old"}, {"m/settings.prop", "kept"}}));
    const int status = inChild([&] {
        install(update, PackageInstaller(PackageInstaller::Limits(), [](const std::string& name) {
                    if (name == "m/remote.lua")
                        ::raise(SIGKILL);
                }));
        return 0;
    });
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ("old", TempFolder::read(target() + "/m/meta.prop"));
    EXPECT_EQ("old", TempFolder::read(target() + "/m/remote.lua"));
    EXPECT_FALSE(exists(target() + "/m/layout.xml"));
    EXPECT_EQ(1u, PackageInstaller::removeUnfinished(root.path()));
    EXPECT_EQ(std::vector<std::string>{"target"}, rootEntries());

    // Finished, the update replaces the package's files and keeps the others.
    install(update);
    EXPECT_EQ("new", TempFolder::read(target() + "/m/layout.xml"));
    EXPECT_EQ("new", TempFolder::read(target() + "/m/remote.lua"));
    EXPECT_EQ("kept", TempFolder::read(target() + "/m/settings.prop"));
    EXPECT_EQ(std::vector<std::string>{"target"}, rootEntries());
}

TEST_F(InstallerFixture, ReinstallKeepsASettingsSaveThatLandsDuringTheUnpack)
{
    install(makeZip({{"m/meta.prop", "old"}, {"m/remote.lua", "old"}, {"m/settings.prop", "old"}}));
    const std::string settings = target() + "/m/settings.prop";
    const std::string fresh = target() + "/m/fresh.prop";  // a first save
    install(makeZip({{"m/meta.prop", "new"}, {"m/remote.lua", "new"}}),
            PackageInstaller(PackageInstaller::Limits(), [&](const std::string& name) {
                if (name == "m/meta.prop")
                {
                    writeFileAtomically(settings, "saved", kKeepFileMode);
                    writeFileAtomically(fresh, "first", kKeepFileMode);
                }
            }));
    EXPECT_EQ("new", TempFolder::read(target() + "/m/remote.lua"));
    EXPECT_EQ("saved", TempFolder::read(settings));
    EXPECT_EQ("first", TempFolder::read(fresh));
    EXPECT_EQ(std::vector<std::string>{"target"}, rootEntries());
}

// Puts `link` in the place of link(2) while it lives.
struct LinkSeam
{
    explicit LinkSeam(FolderTree::LinkCall link) { FolderTree::setLinkCall(link); }
    ~LinkSeam() { FolderTree::setLinkCall(nullptr); }
};

// Links, and once the settings file is linked saves it anew from another thread,
// giving that save a while to land.
std::string savedPath;
std::thread saver;
int linkThenSave(const char* from, const char* to)
{
    const int result = ::link(from, to);
    if (std::string(to).find("settings.prop") != std::string::npos && !saver.joinable())
    {
        auto done = std::make_shared<std::promise<void>>();
        saver = std::thread([done] {
            writeFileAtomically(savedPath, "saved", kKeepFileMode);
            done->set_value();
        });
        done->get_future().wait_for(std::chrono::milliseconds(300));
    }
    return result;
}

TEST_F(InstallerFixture, ReinstallKeepsASaveThatComesWhileTheOldFilesAreTaken)
{
    install(makeZip({{"m/meta.prop", "old"}, {"m/settings.prop", "old"}}));
    savedPath = target() + "/m/settings.prop";
    {
        const LinkSeam seam(linkThenSave);
        EXPECT_NO_THROW(install(makeZip({{"m/remote.lua", "new"}})));
    }
    ASSERT_TRUE(saver.joinable());
    saver.join();
    EXPECT_EQ("saved", TempFolder::read(savedPath));
    EXPECT_EQ("new", TempFolder::read(target() + "/m/remote.lua"));
}

int failedLinks = 0;
int failingLink(const char*, const char*)
{
    ++failedLinks;
    errno = EXDEV;
    return -1;
}

// Files that cannot be linked (another file system, protected hard links) are copied
// whole, beyond one chunk, with their modes; the copy is a file of its own.
TEST_F(InstallerFixture, ReinstallCopiesWhatCannotBeLinked)
{
    install(makeZip({{"m/meta.prop", "old"}, {"m/sub/", ""}}));
    std::string large;
    for (int i = 0; large.size() < 300 * 1024; ++i)
        large += std::to_string(i) + ",";
    const std::string settings = target() + "/m/settings.prop";
    TempFolder::write(settings, large);
    ASSERT_EQ(0, ::chmod(settings.c_str(), 0600));
    ASSERT_EQ(0, ::chmod((target() + "/m/sub").c_str(), 0700));
    ASSERT_EQ(0, ::symlink("meta.prop", (target() + "/m/link").c_str()));
    struct stat old;
    ASSERT_EQ(0, ::stat(settings.c_str(), &old));

    failedLinks = 0;
    {
        const LinkSeam seam(failingLink);
        install(makeZip({{"m/remote.lua", "new"}}));
    }

    EXPECT_EQ(2, failedLinks);  // meta.prop and settings.prop
    EXPECT_EQ(large, TempFolder::read(settings));
    EXPECT_EQ("old", TempFolder::read(target() + "/m/meta.prop"));
    EXPECT_EQ("new", TempFolder::read(target() + "/m/remote.lua"));
    struct stat copy;
    ASSERT_EQ(0, ::stat(settings.c_str(), &copy));
    EXPECT_NE(old.st_ino, copy.st_ino);
    EXPECT_EQ(0600u, copy.st_mode & 07777);
    ASSERT_EQ(0, ::stat((target() + "/m/sub").c_str(), &copy));
    EXPECT_EQ(0700u, copy.st_mode & 07777);
    char link[32] = {};
    EXPECT_EQ(9, ::readlink((target() + "/m/link").c_str(), link, sizeof(link)));
    EXPECT_STREQ("meta.prop", link);
    EXPECT_EQ(std::vector<std::string>{"target"}, rootEntries());
}

// A file of the package where the installed one has a folder, or the other way round.
TEST_F(InstallerFixture, ANameOfAnotherKindThanInstalledRefusesThePackage)
{
    install(makeZip({{"m/meta.prop", "old"}, {"m/x/", ""}, {"m/y", "old"}}));
    for (const std::string& zip : {makeZip({{"m/x", "file"}}), makeZip({{"m/y/z", "file"}})})
    {
        EXPECT_THROW(install(zip), PackageRefusedException);
        EXPECT_EQ("old", TempFolder::read(target() + "/m/y"));
        EXPECT_TRUE(Poco::File(target() + "/m/x").isDirectory());
        EXPECT_EQ(std::vector<std::string>{"target"}, rootEntries());
    }
}

TEST_F(InstallerFixture, PackageMovedAsideIsPutBackUnlessReplaced)
{
    const std::string aside = root.file(std::string(Loader::kWorkFolderPrefix) + "retired-target-Ab12Cd");
    Poco::File(aside + "/m").createDirectories();
    TempFolder::write(aside + "/m/meta.prop", "old");
    EXPECT_EQ(1u, PackageInstaller::removeUnfinished(root.path()));
    EXPECT_EQ("old", TempFolder::read(target() + "/m/meta.prop"));

    Poco::File(aside).createDirectories();
    EXPECT_EQ(1u, PackageInstaller::removeUnfinished(root.path()));
    EXPECT_EQ(std::vector<std::string>{"target"}, rootEntries());
    EXPECT_EQ("old", TempFolder::read(target() + "/m/meta.prop"));
}

TEST(SpoolFile, NeverHasANameInTheTemporaryFolder)
{
    TempFolder temporary;
    ScopedEnvironment environment("TMPDIR", temporary.path());
    std::vector<std::string> names;
    {
        SpoolFile spooled;
        spooled.stream() << "archive bytes";
        std::string back;
        std::getline(spooled.rewound(), back);
        EXPECT_EQ("archive bytes", back);
        Poco::File(temporary.path()).list(names);
        EXPECT_TRUE(names.empty());
    }
    Poco::File(temporary.path()).list(names);
    EXPECT_TRUE(names.empty());
}

} // namespace
