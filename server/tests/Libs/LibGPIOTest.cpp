#include "Libs/LibGPIO.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "Fakes/CapturingChannel.h"
#include "Fakes/FakeGpioTree.h"

namespace {

// The message of the Poco::Exception that `action` throws; "<none>" when it throws none.
template <typename Action>
std::string errorOf(Action action)
{
    try {
        action();
    } catch (Poco::Exception& e) {
        return e.message();
    }
    return "<none>";
}

class LibGPIOTest : public ::testing::Test
{
protected:
    FakeGpioTree tree;
    std::unique_ptr<LibGPIO> gpio = std::make_unique<LibGPIO>(nullptr, tree.root(), tree.cpuInfo());
};

TEST_F(LibGPIOTest, BoardRevisionComesFromTheCpuInfo)
{
    const struct
    {
        const char* cpuInfo;
        int revision;
    } cases[] = {
        {"Hardware\t: BCM2708\nRevision\t: 000e\n", 2},
        {"Hardware\t: BCM2708\nRevision\t: 0002\n", 1},
        {"Revision : 1000003\nHardware : BCM2708\n", 1},
        {"Hardware\t: BCM2708\nRevision\t: 0003\nRevision\t: 000f\n", 2},  // the last Revision line wins
        {"Hardware:BCM2708\n", 2},                                        // no revision: revision 2
        {"Hardware\t: BCM2835\nRevision\t: 0002\n", -1},
        {"model name\t: Intel(R) Xeon(R)\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpuInfo);
        tree.setCpuInfo(c.cpuInfo);
        EXPECT_EQ(c.revision, gpio->boardRevision());
    }
    ::unlink(tree.cpuInfo().c_str());
    EXPECT_EQ(-1, gpio->boardRevision());
}

TEST_F(LibGPIOTest, MapTranslatesNamesIndexesAndHeadersByRevision)
{
    gpio->map("RaspberryPi");
    EXPECT_EQ(2, gpio->pinByName("SDA"));
    EXPECT_EQ(27, gpio->pinByName("gpio21/27"));
    EXPECT_EQ(28, gpio->pinByHeader(33));
    EXPECT_EQ(17, gpio->pinByIndex(0));
    EXPECT_EQ(7, gpio->pinByName("ce1"));
    EXPECT_EQ("no pin mapped for name: gpio 17", errorOf([&] { gpio->pinByName("gpio 17"); }));

    tree.setCpuInfo("Hardware\t: BCM2708\nRevision\t: 0002\n");
    gpio->map("PI");
    EXPECT_EQ(0, gpio->pinByName("sda"));
    EXPECT_EQ(21, gpio->pinByName("gpio21/27"));
    EXPECT_EQ(17, gpio->pinByIndex(0));
    EXPECT_EQ("no pin mapped for header: 33", errorOf([&] { gpio->pinByHeader(33); }));
    EXPECT_EQ("no pin mapped for index: 17", errorOf([&] { gpio->pinByIndex(17); }));

    // Another board, or a computer that is no supported board: empty maps, no error.
    gpio->map("arduino");
    EXPECT_EQ("no pin mapped for name: sda", errorOf([&] { gpio->pinByName("sda"); }));
    tree.setCpuInfo("Hardware\t: BCM2835\n");
    gpio->map("pi");
    EXPECT_EQ("no pin mapped for index: 0", errorOf([&] { gpio->pinByIndex(0); }));
}

TEST_F(LibGPIOTest, CaptureExportsOncePerPinAndReleaseOnlyWhatWasCaptured)
{
    gpio->capture(17);
    EXPECT_EQ("17", FakeGpioTree::read(tree.root() + "/export"));
    EXPECT_EQ("pin 17 is already captured", errorOf([&] { gpio->capture(17); }));
    EXPECT_EQ(std::vector<int>{17}, gpio->captured());

    EXPECT_EQ("pin 4 is already released", errorOf([&] { gpio->release(4); }));
    gpio->release(17);
    EXPECT_EQ("17", FakeGpioTree::read(tree.root() + "/unexport"));
    EXPECT_TRUE(gpio->captured().empty());
    gpio->releaseAll();  // nothing captured: returns at once
}

TEST_F(LibGPIOTest, EndOfTheInstanceReleasesInCaptureOrder)
{
    tree.recordUnexports();
    gpio->capture(18);
    gpio->capture(4);
    gpio->capture(17);
    gpio->release(4);
    gpio.reset();
    EXPECT_EQ("41817", tree.unexports());
}

TEST_F(LibGPIOTest, EndOfTheInstanceNeverThrowsWhenAReleaseFails)
{
    gpio->capture(17);
    gpio->capture(18);
    ::unlink((tree.root() + "/unexport").c_str());
    LogCapture log("LibGPIO");
    EXPECT_NO_THROW(gpio.reset());
    EXPECT_EQ(2u, log.channel().texts().size());
}

TEST_F(LibGPIOTest, ValuesAndDirectionsGoThroughThePinFiles)
{
    tree.addPin(17);
    gpio->setDirection(17, "out");
    EXPECT_EQ("out", FakeGpioTree::read(tree.pinFile(17, "direction")));
    gpio->write(17, true);
    EXPECT_EQ("1", FakeGpioTree::read(tree.pinFile(17, "value")));
    EXPECT_TRUE(gpio->read(17));
    gpio->write(17, false);
    EXPECT_FALSE(gpio->read(17));

    const struct
    {
        const char* content;
        bool level;
    } cases[] = {{"0\n", false}, {"1\n", true}, {"", true}, {"00", true}, {"  0", false}};
    for (const auto& c : cases) {
        TempFolder::write(tree.pinFile(17, "value"), c.content);
        EXPECT_EQ(c.level, gpio->read(17)) << c.content;
    }
}

TEST_F(LibGPIOTest, FilesThatCannotBeOpenedOrRefuseTheValueRaise)
{
    EXPECT_EQ("gpio write failed: " + tree.pinFile(5, "value"), errorOf([&] { gpio->write(5, true); }));
    EXPECT_EQ("gpio write failed: " + tree.pinFile(5, "direction"), errorOf([&] { gpio->setDirection(5, "in"); }));
    EXPECT_EQ("gpio read failed: " + tree.pinFile(5, "value"), errorOf([&] { gpio->read(5); }));

    // A value the kernel refuses: the device that is always full refuses every write.
    Poco::File(tree.root() + "/gpio6").createDirectories();
    ASSERT_EQ(0, ::symlink("/dev/full", tree.pinFile(6, "value").c_str()));
    EXPECT_EQ(0u, errorOf([&] { gpio->write(6, true); }).find("gpio write failed: " + tree.pinFile(6, "value") + ": "));

    // A refused export leaves the pin uncaptured.
    ::unlink((tree.root() + "/export").c_str());
    ASSERT_EQ(0, ::symlink("/dev/full", (tree.root() + "/export").c_str()));
    EXPECT_NE("<none>", errorOf([&] { gpio->capture(6); }));
    EXPECT_TRUE(gpio->captured().empty());
}

} // namespace
