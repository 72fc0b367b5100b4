#include "Server/LaneQueue.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Queue = LaneQueue<std::string>;

// Lanes and instances named by one letter each; an item is "<lane><instance><n>".
struct Pushes
{
    Queue queue;
    std::map<char, Queue::Order> orders;
    std::map<char, int> lanes;  // addresses stand for devices

    void push(const std::string& item)
    {
        queue.push(item[0] == '-' ? nullptr : &lanes[item[0]], item[1] == '.' ? nullptr : &orders[item[1]], item);
    }

    // Each item in turn, "END" as the end mark.
    void pushAll(const std::vector<std::string>& items)
    {
        for (const std::string& item : items) {
            if (item == "END")
                queue.pushEnd();
            else
                push(item);
        }
    }

    std::vector<std::string> drain()
    {
        std::vector<std::string> taken;
        std::string item;
        for (Queue::Next next; (next = queue.pop(item)) != Queue::Next::Empty;)
            taken.push_back(next == Queue::Next::End ? "END" : item);
        return taken;
    }
};

// Lanes are served in turn, one item each, in the order they first had an item; within
// a lane the order of arrival stays; an instance's items keep their order across lanes
// (a lane whose head waits for an older item of its instance passes its turn on); the
// end mark comes once all that was pushed before it was taken.
TEST(LaneQueueTest, ServesLanesInTurnAndKeepsEachLanesAndInstancesOrder)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> pushes;  // "END" marks the end
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one lane keeps its order", {"ax1", "ay1", "ax2"}, {"ax1", "ay1", "ax2"}},
        {"lanes in turn",
         {"ax1", "ax2", "ax3", "ax4", "by1", "cz1", "cz2"},
         {"ax1", "by1", "cz1", "ax2", "cz2", "ax3", "ax4"}},
        {"a busy lane lets another in after one of its own",
         {"ax1", "ax2", "ax3", "ax4", "ax5", "ax6", "bz1"},
         {"ax1", "bz1", "ax2", "ax3", "ax4", "ax5", "ax6"}},
        {"the server's own lane takes its turn like a device",
         {"ax1", "ax2", "-t1", "ax3"},
         {"ax1", "-t1", "ax2", "ax3"}},
        {"an instance's later item waits for its older one in another lane",
         {"az1", "ax1", "bx2", "by1", "cw1"},
         {"az1", "cw1", "ax1", "bx2", "by1"}},
        {"items of no instance keep only their lane's order",
         {"a.1", "b.1", "a.2", "bx1"},
         {"a.1", "b.1", "a.2", "bx1"}},
        {"an instance's items alternate lanes in their order",
         {"ax1", "bx2", "ax3", "bx4"},
         {"ax1", "bx2", "ax3", "bx4"}},
        {"the end comes after what was pushed before it",
         {"ax1", "ax2", "by1", "END", "cz1"},
         {"ax1", "by1", "ax2", "END", "cz1"}},
        {"an end with nothing before it comes at once", {"END", "ax1"}, {"END", "ax1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pushes p;
        p.pushAll(c.pushes);
        EXPECT_EQ(c.expected, p.drain());
        EXPECT_TRUE(p.queue.empty());
        EXPECT_EQ(0u, p.queue.busyLanes());
    }
}

// Items pushed while others are taken join their lane's turn as it comes round: a lane
// that empties and fills again goes to the back.
TEST(LaneQueueTest, ALaneThatFillsAgainJoinsTheTurnAtTheBack)
{
    Pushes p;
    p.push("ax1");
    p.push("by1");
    std::string item;
    ASSERT_EQ(Queue::Next::Item, p.queue.pop(item));
    EXPECT_EQ("ax1", item);
    p.push("ax2");
    p.push("cz1");
    EXPECT_EQ((std::vector<std::string>{"by1", "ax2", "cz1"}), p.drain());
}

// Removing items keeps the rest in their lanes and orders, an end mark behind what it
// was behind, and leaves each instance's remaining items free to be taken.
TEST(LaneQueueTest, RemovingItemsKeepsTheRestInOrder)
{
    Pushes p;
    for (const char* item : {"ax1", "bs1", "ax2", "bs2", "cy1", "ax3"})
        p.push(item);
    p.queue.pushEnd();
    p.push("bs3");
    std::vector<std::string> dropped;
    p.queue.removeIf([](const std::string& item) { return item[1] == 'x' && item != "ax3"; }, dropped);
    EXPECT_EQ((std::vector<std::string>{"ax1", "ax2"}), dropped);
    EXPECT_EQ((std::vector<std::string>{"bs1", "cy1", "ax3", "bs2", "END", "bs3"}), p.drain());
    p.push("ax4");
    EXPECT_EQ(std::vector<std::string>{"ax4"}, p.drain());
}

// A lane out of the turn (its head waits for an older item of its instance in another
// lane, or is behind the end mark) is still queued: a removal, or an end mark dropped,
// puts it back in the turn once, and everything it holds is taken in order.
TEST(LaneQueueTest, ALaneOutOfTheTurnComesBackOnceAfterARemovalOrADroppedEnd)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> pushes;  // "END" marks the end
        std::vector<std::string> taken;   // popped first
        std::size_t busy;                 // lanes with items then, in the turn or out of it
        const char* remove;               // removed then ("" removes nothing; null: the end is dropped)
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"waiting for its instance, nothing removed",
         {"az1", "ax1", "bx2", "by1", "cw1"},
         {"az1", "cw1"},
         2,
         "",
         {"ax1", "bx2", "by1"}},
        {"waiting for its instance, the older item removed",
         {"az1", "ax1", "bx2", "by1", "cw1"},
         {"az1", "cw1"},
         2,
         "ax1",
         {"bx2", "by1"}},
        {"behind the end mark, nothing removed", {"ax1", "ax2", "END", "by1"}, {"ax1", "ax2"}, 1, "", {"END", "by1"}},
        {"behind the end mark, the end dropped", {"ax1", "ax2", "END", "by1"}, {"ax1", "ax2"}, 1, nullptr, {"by1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pushes p;
        p.pushAll(c.pushes);
        std::string item;
        for (const std::string& expected : c.taken) {
            ASSERT_EQ(Queue::Next::Item, p.queue.pop(item));
            EXPECT_EQ(expected, item);
        }
        EXPECT_EQ(c.busy, p.queue.busyLanes());
        if (c.remove) {
            const std::string removed = c.remove;
            std::vector<std::string> dropped;
            p.queue.removeIf([&removed](const std::string& each) { return each == removed; }, dropped);
        } else {
            p.queue.dropEnd();
        }
        EXPECT_EQ(c.expected, p.drain());
        EXPECT_TRUE(p.queue.empty());
        EXPECT_EQ(0u, p.queue.busyLanes());
    }
}

}  // namespace
