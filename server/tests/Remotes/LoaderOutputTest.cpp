#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "Remotes/LoaderOutput.h"

namespace
{

// Captures standard output for the life of the object.
class CapturedOutput
{
public:
    CapturedOutput() : _old(std::cout.rdbuf(_text.rdbuf())) {}
    ~CapturedOutput() { std::cout.rdbuf(_old); }
    std::string text() const { return _text.str(); }

private:
    std::ostringstream _text;
    std::streambuf* _old;
};

} // namespace

TEST(LoaderOutput, CountsAndRecordsEveryOutcome)
{
    LoaderOutput output;
    output.loaded("a", false);
    output.loaded("b", true);  // expected to fail, but loaded
    output.updated("c");
    output.skipped("d");
    output.failed("e", "broken", "/r/e/meta.prop", false);
    output.failed("f", "ignored", "/r/f/meta.prop", true);  // expected failure counts as new
    EXPECT_EQ(2, output.numNew);
    EXPECT_EQ(2, output.numFailed);
    EXPECT_EQ(1, output.numSkipped);
    EXPECT_EQ(1, output.numUpdated);
    ASSERT_EQ(2u, output.errors.size());
    EXPECT_EQ("expected success", output.errors[0].message);
    EXPECT_EQ("b", output.errors[0].name);
    EXPECT_EQ("", output.errors[0].path);
    EXPECT_EQ("broken", output.errors[1].message);
    EXPECT_EQ("/r/e/meta.prop", output.errors[1].path);

    CapturedOutput captured;
    output.summary();
    EXPECT_EQ("", captured.text());  // the plain sink prints nothing
}

TEST(ConsoleLoaderOutput, PrintsEachItemAndTheSummary)
{
    CapturedOutput captured;
    ConsoleLoaderOutput output;
    output.loaded("Alpha", false);
    output.updated("Beta");
    output.skipped("Gamma");
    output.loaded("Delta", true);
    output.failed("Eps", "missing remote name or id: /x/meta.prop", "/x/meta.prop", false);
    output.failed("Zeta", "whatever", "/z", true);
    output.item("Other", 4);
    output.summary();
    EXPECT_EQ("loaded: Alpha\n"
              "updated: Beta\n"
              "skipped: Gamma\n"
              "failed: Delta\n"
              "failed: Eps\n"
              "loaded: Zeta\n"
              "loaded: 2 new, 1 updated, 2 failed, 1 skipped\n"
              "errors: \n"
              "* \n"
              "Delta: expected success\n"
              "* /x/meta.prop\n"
              "Eps: missing remote name or id: /x/meta.prop\n",
              captured.text());
}

TEST(ConsoleLoaderOutput, EmptyRunPrintsOnlyTheCounts)
{
    CapturedOutput captured;
    ConsoleLoaderOutput output;
    output.summary();
    EXPECT_EQ("loaded: 0 new, 0 updated, 0 failed, 0 skipped\n", captured.text());
}
