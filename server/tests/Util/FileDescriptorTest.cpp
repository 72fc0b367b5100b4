#include "Util/FileDescriptor.h"

#include <sys/resource.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <Poco/Exception.h>

namespace {

// A descriptor that takes half of the first write and then nothing at all, as a
// device at its end may.
int calls = 0;
ssize_t stallingWrite(int, const void*, std::size_t size)
{
    ++calls;
    return calls == 1 ? static_cast<ssize_t>(size / 2) : 0;
}

ssize_t interruptedOnceWrite(int, const void*, std::size_t size)
{
    if (++calls == 1) {
        errno = EINTR;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

TEST(FileDescriptor, WriteAllEndsWhenAWriteTakesNothingAndRetriesInterruptions)
{
    const std::string text(100, 'x');
    calls = 0;
    EXPECT_EQ(EIO, writeAll(3, text.data(), text.size(), stallingWrite));
    EXPECT_EQ(2, calls);
    calls = 0;
    EXPECT_EQ(0, writeAll(3, text.data(), text.size(), interruptedOnceWrite));
    EXPECT_EQ(2, calls);
    calls = 0;
    EXPECT_EQ(0, writeAll(3, text.data(), 0, stallingWrite));
    EXPECT_EQ(0, calls);
}

TEST(FileDescriptor, FileErrorsKeepTheirKindsAndOthersCarryTheSystemText)
{
    EXPECT_THROW(throwFileError("/x", ENOENT), Poco::FileNotFoundException);
    EXPECT_THROW(throwFileError("/x", EACCES), Poco::FileAccessDeniedException);
    EXPECT_THROW(throwFileError("/x", EEXIST), Poco::FileExistsException);
    try {
        throwFileError("/x", EBADF);
        ADD_FAILURE() << "not thrown";
    } catch (const Poco::FileException& e) {
        EXPECT_EQ("File access error: Bad file descriptor: /x", e.displayText());
        EXPECT_EQ(EBADF, e.code());
    }
}

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne)
{
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit leaves nothing to raise to";
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));

    EXPECT_EQ(64u, raiseDescriptorLimit());
    EXPECT_EQ(saved.rlim_max, descriptorLimit());
    EXPECT_EQ(saved.rlim_max, raiseDescriptorLimit());  // nothing more to raise
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
