// The synth sink on the audio device. Without an audio output it must fail with its
// message and print nothing; the tests that need sound are skipped there.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/cpu.h"
#include "platform/midi_sink.h"

namespace {

class SinkSynth : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::midi_sink_close();
        if (platform::midi_sink_find_soundfont().empty())
            GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
        std::string error;
        testing::internal::CaptureStderr();
        opened_ = platform::midi_sink_open("synth", &error) == 0;
        printed_ = testing::internal::GetCapturedStderr();
        error_ = error;
    }
    void TearDown() override { platform::midi_sink_close(); }
    bool opened_ = false;
    std::string printed_;
    std::string error_;
};

TEST_F(SinkSynth, OpensOrSaysThereIsNoAudioOutputAndPrintsNothing) {
    // Given the usual soundfont, When synth was opened, Then no library printed anything
    EXPECT_EQ(printed_, "");
    if (!opened_) {
        // And without an audio device the message names the value and the reason
        EXPECT_EQ(error_.rfind("SMF98_MIDI_OUT=synth: no audio output: ", 0), 0u) << error_;
        EXPECT_FALSE(platform::midi_sink_is_open());
    } else {
        EXPECT_EQ(platform::midi_sink_name(), "synth");
    }
}

TEST_F(SinkSynth, PlaysANoteAndSurvivesRandomBytes) {
    if (!opened_) GTEST_SKIP() << "no audio output on this machine: " << error_;
    // Given the synthesizer on the audio device, When a note and random bytes are sent
    for (uint8_t b : {0x90, 0x3C, 0x60})
        platform::midi_sink_write(b, platform::clock_now_us());
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i)
        platform::midi_sink_write(static_cast<uint8_t>(rng()), platform::clock_now_us());
    platform::midi_sink_flush();

    // Then it closes cleanly
    std::string error;
    EXPECT_EQ(platform::midi_sink_close(&error), 0) << error;
}

} // namespace
