#include "Interface/HTTP/BodyPace.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(BodyPace, TheDeadlineIsTheAllowanceAndASecondPerMinimumRateOfBytes)
{
    struct Case
    {
        const char* name;
        BodyPace pace;
        std::uint64_t withHead;  // came with the head
        std::uint64_t received;  // came after
        milliseconds after;      // the deadline, after the head's end
    };
    const Case cases[] = {
        {"nothing came", BodyPace(), 0, 0, BodyPace::kAllowance},
        {"a byte now and then", BodyPace(), 0, 3, BodyPace::kAllowance + milliseconds(6)},
        {"what came with the head counts", BodyPace(), 1000, 0, BodyPace::kAllowance + milliseconds(2000)},
        // 0.92 MB at 60 kB/s takes 15.3 s: far within 20 s + 1 840 s.
        {"a phone's upload", BodyPace(), 0, 920000, BodyPace::kAllowance + milliseconds(1840000)},
        {"a rate that does not divide", BodyPace(milliseconds(100), 3), 0, 5, milliseconds(100 + 1666)},
        {"a huge count at a low rate: a year at most", BodyPace(milliseconds(0), 1), 0, 1ull << 62,
         std::chrono::hours(365 * 24)},
    };
    const auto head = BodyPace::Clock::now();
    for (Case c : cases)
    {
        EXPECT_FALSE(c.pace.active()) << c.name;
        c.pace.begin(head, c.withHead);
        c.pace.received(c.received);
        EXPECT_TRUE(c.pace.active()) << c.name;
        EXPECT_EQ(c.after, std::chrono::duration_cast<milliseconds>(c.pace.deadline() - head)) << c.name;
        c.pace.end();
        EXPECT_FALSE(c.pace.active()) << c.name;
    }
}

} // namespace
