// Playback on the free-running virtual clock: the whole machine (board reset, timer,
// interrupt controller, tick handler) runs from deadline to deadline with no waiting, so
// every byte's time is exact, however loaded the host is. The same piece as the real-time
// test, here to the microsecond.
#include "player_fixture.h"

namespace {

TEST_F(FreeClockPlayerTest, EveryByteComesAtItsInterruptsMicrosecond) {
    // Given a file of division 96: 500,000 us per quarter note (650.8 us an interrupt),
    // then from tick 40 on 250,000 (325.2 us), on two tracks
    set_track(0, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tick 1: tempo
                  0x00, 0x90, 0x3C, 0x40,                   // tick 1
                  0x09, 0x80, 0x3C, 0x00,                   // tick 10
                  0x0A, 0xC0, 0x05,                         // tick 20
                  0x14, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90, // tick 40: tempo
                  0x00, 0x90, 0x40, 0x50,                   // tick 40
                  0x0A, 0x40, 0x00,                         // tick 50, running status
                  0x0A, 0xFF, 0x2F, 0x00});
    set_track(1, {0x05, 0x91, 0x30, 0x60, // tick 5
                  0x0F, 0xB1, 0x07, 0x64, // tick 20
                  0x1E, 0xE1, 0x00, 0x40, // tick 50
                  0x00, 0xFF, 0x2F, 0x00});
    tempo_after_load();
    const uint64_t start_us = platform::clock_now_us();

    // When it is played from the start (the board reset for 200 ms) to its end
    start_play();
    EXPECT_LT(platform::dispatcher_run_free(finished, nullptr, 1'000'000), 1'000'000);
    ASSERT_TRUE(finished(nullptr));
    end_play();

    // Then the bytes are the file's channel messages, track 0 before track 1 in a tick
    struct Expected {
        uint8_t byte;
        int tick;
    };
    const Expected expected[] = {
        {0x90, 1},  {0x3C, 1},  {0x40, 1},  {0x91, 5},  {0x30, 5},  {0x60, 5},
        {0x80, 10}, {0x3C, 10}, {0x00, 10}, {0xC0, 20}, {0x05, 20}, {0xB1, 20},
        {0x07, 20}, {0x64, 20}, {0x90, 40}, {0x40, 40}, {0x50, 40}, {0x90, 50},
        {0x40, 50}, {0x00, 50}, {0xE1, 50}, {0x00, 50}, {0x40, 50},
    };
    const auto recorded = platform::midi_sink_recorded();
    ASSERT_EQ(recorded.size(), std::size(expected));

    // And each at its interrupt's time. The reset leaves one request waiting (counter 0
    // ran on at the system's 10 ms meanwhile): the player takes it at once as interrupt 1,
    // 200 ms after start_play, and programs counter 0 there, which starts its period at
    // once. From there 650.8 us steps; the tempo event in interrupt 320 starts 325.2 us
    // steps at once. Tick n is interrupt 8n.
    auto interrupt_ns = [](int64_t j) {
        const int64_t at_320 = 200'000'000 + 319 * 650'800;
        return j <= 320 ? 200'000'000 + (j - 1) * 650'800 : at_320 + (j - 320) * 325'200;
    };
    for (size_t k = 0; k < recorded.size(); ++k) {
        EXPECT_EQ(recorded[k].byte, expected[k].byte) << k;
        EXPECT_EQ(recorded[k].time_us - start_us,
                  uint64_t(interrupt_ns(8 * expected[k].tick) / 1000))
            << "byte " << k;
    }
}

} // namespace
