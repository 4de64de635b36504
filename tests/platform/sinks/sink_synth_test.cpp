// The synth sink on an audio device. Here the device is ALSA's null PCM, set up for the
// test in a temporary HOME, so the whole path to a real audio output runs on a machine
// without a sound card; a card that does not exist stands for a machine without audio.
// Whatever happens, no library may print on the terminal.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <random>
#include <string>

#include "platform/machine/cpu.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/midiout_files.h"
#include "support/smf_bytes.h"
#include "support/soundfont_bytes.h"
#include "support/test_audio.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TestAudio;
using testsupport::TestAudioOutput;

class SinkSynth : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::machine_stop();
        platform::midi_sink_close();
        platform::midi_sink_set_soundfont_search({});
        platform::clock_use_virtual(true);
        if (platform::midi_sink_find_soundfont().empty())
            GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
    }
    void TearDown() override {
        platform::machine_stop();
        platform::midi_sink_close();
        platform::clock_use_virtual(false);
    }

    // Sets up ALSA's null device as the default output; skips the test where even that
    // cannot be opened.
    void use_null_device() {
        audio_.emplace(TestAudioOutput::null_device);
        std::string why;
        if (!audio_->default_pcm_opens(&why))
            GTEST_SKIP() << "ALSA's null device cannot be opened here: " << why;
    }

    void send(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            platform::midi_sink_write(b, platform::clock_now_us());
    }

    // The usual soundfont places, whatever the environment of the test run names.
    ScopedEnv no_soundfont_override_{"SMF98_SOUNDFONT", nullptr};
    std::optional<TestAudio> audio_;
};

TEST_F(SinkSynth, ASoundfontTheSynthesizerThenCannotLoadIsReportedAtClosing) {
    use_null_device();
    if (IsSkipped()) return;
    // Given a soundfont whole in its structure whose sample data the synthesizer cannot read
    testsupport::TempDir dir;
    const std::string path = dir.file("nosamples.sf2");
    testsupport::write_bytes(path, testsupport::soundfont_bytes(1, 0));
    testing::internal::CaptureStderr();
    std::string error;
    const int opened = platform::midi_sink_open("synth:" + path, &error);

    // When a note is sent and the sink closed after the load
    send({0x90, 0x3C, 0x64});
    platform::midi_sink_flush();
    const std::string said_at_once = platform::midi_sink_failure();
    const int closed = platform::midi_sink_close(&error);

    // Then closing says which soundfont did not load, and nothing reached the terminal
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(opened, 0) << error;
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(said_at_once, "synth: the soundfont did not load");
    EXPECT_EQ(error.rfind("SMF98_MIDI_OUT=synth:" + path + ": soundfont " + path +
                              " could not be loaded: ",
                          0),
              0u)
        << error;
}

TEST_F(SinkSynth, OnTheAudioDeviceANoteSoundsAndRandomBytesDoNoHarm) {
    use_null_device();
    if (IsSkipped()) return;
    // Given the synth sink opened on the audio device
    testing::internal::CaptureStderr();
    std::string error;
    if (platform::midi_sink_open("synth", &error) != 0) {
        testing::internal::GetCapturedStderr();
        FAIL() << error;
    }

    // When an organ note is held (it sounds until released, however fast the null device
    // takes the audio) and the soundfont has loaded
    send({0xC0, 0x10, 0x90, 0x3C, 0x60});
    platform::midi_sink_flush();
    const int voices = platform::midi_sink_synth_voices();

    // And random bytes follow, then the sink closes with its all-notes-off sequence
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i)
        platform::midi_sink_write(static_cast<uint8_t>(rng()), platform::clock_now_us());
    platform::midi_sink_flush();
    std::string close_error;
    const int closed = platform::midi_sink_close(&close_error);
    const std::string printed = testing::internal::GetCapturedStderr();

    // Then the note reached the synthesizer, it closed cleanly, and nothing was printed
    EXPECT_GT(voices, 0);
    EXPECT_EQ(closed, 0) << close_error;
    EXPECT_FALSE(platform::midi_sink_is_open());
    EXPECT_EQ(platform::midi_sink_synth_voices(), -1);
    EXPECT_EQ(printed, "");
}

TEST_F(SinkSynth, WithoutAnAudioOutputSynthSaysWhatEachDriverAnsweredAndPrintsNothing) {
    // Given ALSA's default device is a card that does not exist, and no sound server runs
    TestAudio audio(TestAudioOutput::missing_card);

    // When synth is opened
    testing::internal::CaptureStderr();
    std::string error;
    int result = platform::midi_sink_open("synth", &error);
    const std::string printed = testing::internal::GetCapturedStderr();

    // Then it fails naming the value and every audio driver tried, with nothing printed
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error.rfind("SMF98_MIDI_OUT=synth: no audio output: alsa: ", 0), 0u) << error;
    EXPECT_NE(error.find("; pulseaudio: "), std::string::npos) << error;
    EXPECT_FALSE(platform::midi_sink_is_open());
    EXPECT_EQ(printed, "");
}

struct DefaultCase {
    const char* midi_out; // SMF98_MIDI_OUT, or null for unset
    TestAudioOutput output;
    const char* sink;
};

const DefaultCase default_cases[] = {
    {nullptr, TestAudioOutput::null_device, "synth"},
    {"", TestAudioOutput::null_device, "synth"},
    {nullptr, TestAudioOutput::missing_card, "none"},
    {"", TestAudioOutput::missing_card, "none"},
};

TEST_F(SinkSynth, TheDefaultIsSynthWhereAnAudioOutputOpensElseNone) {
    use_null_device(); // only to know that the null device can be had here
    if (IsSkipped()) return;
    audio_.reset();
    for (const DefaultCase& c : default_cases) {
        SCOPED_TRACE(std::string("SMF98_MIDI_OUT=") + (c.midi_out ? c.midi_out : "(unset)") +
                     ", expecting " + c.sink);
        // Given the audio output and SMF98_MIDI_OUT of the case
        TestAudio audio(c.output);
        ScopedEnv midi_out("SMF98_MIDI_OUT", c.midi_out);

        // When the machine starts, as the programs start it
        testing::internal::CaptureStderr();
        std::string error;
        int started = platform::machine_start(&error);
        const std::string chosen = platform::midi_sink_name();
        const bool board = platform::midi_sink_board_present();
        platform::machine_stop();
        const std::string printed = testing::internal::GetCapturedStderr();

        // Then the sink is the one expected, the board answers, and nothing was printed
        EXPECT_EQ(started, 0) << error;
        EXPECT_EQ(chosen, c.sink);
        EXPECT_TRUE(board);
        EXPECT_EQ(platform::machine_stop_error(), "");
        EXPECT_FALSE(platform::midi_sink_is_open());
        EXPECT_EQ(printed, "");
    }
}

TEST_F(SinkSynth, OnThisMachinesOwnAudioSetupSynthOpensOrSaysWhyAndPrintsNothing) {
    // Given the machine's own audio setup, When synth is opened
    testing::internal::CaptureStderr();
    std::string error;
    int result = platform::midi_sink_open("synth", &error);
    const std::string printed = testing::internal::GetCapturedStderr();

    // Then no library printed anything, and it either opened or said why not
    EXPECT_EQ(printed, "");
    if (result == 0) {
        EXPECT_EQ(platform::midi_sink_name(), "synth");
    } else {
        EXPECT_EQ(error.rfind("SMF98_MIDI_OUT=synth: no audio output: ", 0), 0u) << error;
        EXPECT_FALSE(platform::midi_sink_is_open());
    }
}

} // namespace
