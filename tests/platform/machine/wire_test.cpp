// The MIDI wire: a device's byte never waits for room and goes stamped as written; a held
// byte sent later goes stamped with its deadline and waits one interrupt period at most, and
// after one was dropped so the rest of its burst waits no more.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/machine/pit8253.h"
#include "platform/machine/wire.h"

namespace {

struct Offered {
    uint8_t byte;
    uint64_t wait_us;
    uint64_t stamp_us = 0;
    bool operator==(const Offered&) const = default;
};
std::vector<Offered> offered;
std::vector<uint64_t> withdrawn;
bool room = true;

bool fake_can_take() {
    return room;
}
bool fake_write(uint8_t byte, uint64_t stamp_us, uint64_t wait_us) {
    offered.push_back({byte, wait_us, stamp_us});
    return room;
}
void fake_withdraw(uint64_t after_us) {
    withdrawn.push_back(after_us);
}
const platform::WireSink fake{fake_can_take, fake_write, fake_withdraw};

class Wire : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::wire_reset();
        platform::wire_connect(&fake);
        offered.clear();
        withdrawn.clear();
        room = true;
    }
    void TearDown() override { platform::wire_reset(); }
};

TEST_F(Wire, HeldBytesWaitOnePeriodAtMostAndDevicesNever) {
    // One period of counter 0 at the system's rate: 25,000 clocks of 0.4 us
    constexpr uint64_t period_us = platform::pit_system_count0 * platform::pit_clock_ns / 1000;
    const uint8_t burst[] = {0x90, 0x3C, 0x40};
    const struct {
        const char* name;
        bool room;
        std::vector<Offered> expected;
    } cases[] = {
        {"a sink with room",
         true,
         {{0x90, period_us, 5000}, {0x3C, period_us, 5000}, {0x40, period_us, 5000}}},
        {"a full sink: the first waits, the rest are not waited for",
         false,
         {{0x90, period_us, 5000}, {0x3C, 0, 5000}, {0x40, 0, 5000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Given the sink behind the wire
        offered.clear();
        room = c.room;

        // When a burst of held bytes is sent, stamped with its deadline
        platform::wire_send_stamped(burst, sizeof burst, 5000);

        // Then each was offered once, in order, with its stamp and the wait it may take
        EXPECT_EQ(offered, c.expected);
        EXPECT_EQ(platform::wire_can_take(), c.room);

        // And a device's byte is offered without any wait
        offered.clear();
        platform::wire_write(0xF8, 4321);
        EXPECT_EQ(offered, (std::vector<Offered>{{0xF8, 0, 4321}}));
    }

    // And a withdrawal reaches the sink with its time
    platform::wire_withdraw(777);
    EXPECT_EQ(withdrawn, std::vector<uint64_t>{777});

    // And with nothing connected the devices see room and their bytes go nowhere
    platform::wire_connect(nullptr);
    offered.clear();
    EXPECT_TRUE(platform::wire_can_take());
    platform::wire_write(0x90, 0);
    platform::wire_send_stamped(burst, sizeof burst, 0);
    platform::wire_withdraw(1);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(withdrawn.size(), 1u);
}

} // namespace
