#include "Util/ErrorText.h"

#include <cerrno>

#include <gtest/gtest.h>

TEST(ErrorText, GivesTheSystemTextAlsoForUnknownNumbers)
{
    EXPECT_EQ("No such file or directory", systemErrorText(ENOENT));
    EXPECT_EQ("Unknown error 99999", systemErrorText(99999));
    EXPECT_EQ("cannot open /x: Permission denied", systemErrorText("cannot open /x", EACCES));
}
