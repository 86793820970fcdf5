// What the serial lines ask of the system's drivers, through their seams: the
// order of the Windows modem-line writes, and low latency on Linux.
#include "flasher/line/low_latency.hpp"
#include "flasher/line/modem_line_writes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace esprom;

// Checks two small pieces of serial-line logic with no real port. The first test runs the four
// DTR/RTS combinations through modem_line_writes and pins the order and content of the two writes.
// The second hands ask_low_latency a driver kept in memory, then compares what it returned and
// what it wrote with a table of cases.
TEST(ModemLineWrites, RtsGoesFirstAndDtrIsAlwaysWritten) {
    for (const bool dtr : {false, true}) {
        for (const bool rts : {false, true}) {
            const auto writes = modem_line_writes(dtr, rts);
            // An ASSERT, because the indexing below would read past the end of a shorter vector.
            ASSERT_EQ(writes.size(), 2u);
            EXPECT_EQ(writes[0].line, ModemLine::rts);
            EXPECT_EQ(writes[0].asserted, rts);
            EXPECT_EQ(writes[1].line, ModemLine::dtr);
            EXPECT_EQ(writes[1].asserted, dtr);
        }
    }
}

namespace {

constexpr int LOW_LATENCY = 0x2000;
constexpr int OTHER_FLAGS = 0x0050;

// A driver's flags word, with what was written to it.
class RecordedDriver final : public DriverFlags {
public:
    RecordedDriver(std::optional<int> flags, bool accepts) : flags_(flags), accepts_(accepts) {}

    std::optional<int> read() override { return flags_; }
    bool write(int flags) override {
        // Recorded before the outcome is decided, so a refused write still shows up in the
        // comparison.
        written.push_back(flags);
        if (accepts_) flags_ = flags;
        return accepts_;
    }

    std::vector<int> written;

private:
    std::optional<int> flags_;
    bool accepts_;
};

}  // namespace

TEST(LowLatency, IsAskedOnceAndGivenBackOnlyWhenItWasChanged) {
    struct Case {
        const char* name;
        std::optional<int> flags;
        bool accepts;
        std::vector<int> written;
        // The flags to put back later, or nullopt when nothing was changed. With 0x0050 read,
        // 0x2050 is written and 0x0050 is returned.
        std::optional<int> to_restore;
    };
    const std::vector<Case> cases = {
        {"an FTDI adapter", OTHER_FLAGS, true, {OTHER_FLAGS | LOW_LATENCY}, OTHER_FLAGS},
        {"already low latency", OTHER_FLAGS | LOW_LATENCY, true, {}, std::nullopt},
        {"no such flags (a pseudo-terminal, many drivers)", std::nullopt, true, {}, std::nullopt},
        {"a driver that refuses", OTHER_FLAGS, false, {OTHER_FLAGS | LOW_LATENCY}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedDriver driver(c.flags, c.accepts);
        EXPECT_EQ(ask_low_latency(driver, LOW_LATENCY), c.to_restore);
        EXPECT_EQ(driver.written, c.written);
    }
}
