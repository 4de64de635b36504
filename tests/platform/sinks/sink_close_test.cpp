// Closing a sink that a synthesizer listens to: sustain off, All Notes Off and All Sound
// Off on every channel, after everything the program sent.
#include <gtest/gtest.h>

#include <vector>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/sink_fixture.h"

namespace {

class SinkClose : public testsupport::SinkTest {};

std::vector<uint8_t> closing_sequence() {
    std::vector<uint8_t> bytes;
    for (int ch = 0; ch < 16; ++ch) {
        for (uint8_t controller : {64, 123, 120}) {
            bytes.push_back(static_cast<uint8_t>(0xB0 | ch));
            bytes.push_back(controller);
            bytes.push_back(0);
        }
    }
    return bytes;
}

TEST_F(SinkClose, ASynthesizerGetsAllNotesOffOnEveryChannelAtTheTimeOfClosing) {
    // Given a sink with a synthesizer behind it and a note left sounding
    platform::midi_sink_open_recorder(true);
    platform::midi_sink_write(0x93, 100);
    platform::midi_sink_write(0x3C, 100);
    platform::midi_sink_write(0x40, 100);
    platform::clock_advance_us(5000);

    // When it is closed
    EXPECT_EQ(platform::midi_sink_close(), 0);

    // Then the note is followed by the closing sequence, sent at the closing time
    std::vector<uint8_t> expected{0x93, 0x3C, 0x40};
    std::vector<uint8_t> closing = closing_sequence();
    expected.insert(expected.end(), closing.begin(), closing.end());
    EXPECT_EQ(platform::midi_sink_recorded_bytes(), expected);
    auto recorded = platform::midi_sink_recorded();
    ASSERT_EQ(recorded.size(), expected.size());
    EXPECT_EQ(recorded.back().time_us, 5000u);
    EXPECT_FALSE(platform::midi_sink_is_open());
}

TEST_F(SinkClose, WithoutASynthesizerNothingIsAdded) {
    // Given a sink that only records what was sent
    platform::midi_sink_open_recorder(false);
    platform::midi_sink_write(0x90, 1);

    // When it is closed, Then only the byte sent is there
    platform::midi_sink_close();
    EXPECT_EQ(platform::midi_sink_recorded_bytes(), std::vector<uint8_t>{0x90});
}

TEST_F(SinkClose, AClosedSinkTakesNothingAndClosingTwiceIsHarmless) {
    // Given a closed sink
    platform::midi_sink_open_recorder(true);
    platform::midi_sink_close();
    size_t after_close = platform::midi_sink_recorded().size();

    // When bytes come and it is closed again
    platform::midi_sink_write(0x90, 10);
    EXPECT_EQ(platform::midi_sink_close(), 0);

    // Then nothing more is recorded
    EXPECT_EQ(platform::midi_sink_recorded().size(), after_close);
    EXPECT_EQ(platform::midi_sink_name(), "");
}

} // namespace
