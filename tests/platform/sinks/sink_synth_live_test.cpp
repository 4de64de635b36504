// The live synthesizer on its audio callback, on the real clock. This machine has no sound
// card: the synth sink's stand-in for one calls the callback once a period at the period's
// time and keeps what it renders in a WAV file, which is compared with the render of the
// same bytes on the virtual clock (the wav sink).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_synth_live.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/midiout_files.h"
#include "support/smf_bytes.h"

namespace {

constexpr int rate_hz = 44'100;

// The left channel of a 16-bit stereo WAV with the plain 44-byte header; empty when the
// file is no such WAV.
std::vector<int> wav_left(const std::string& path) {
    const testsupport::Bytes b = testsupport::read_bytes(path);
    std::vector<int> left;
    if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF") return left;
    for (size_t at = 44; at + 4 <= b.size(); at += 4)
        left.push_back(static_cast<int16_t>(b[at] | b[at + 1] << 8));
    return left;
}

// Where each click sets in: the first frame above a third of the loudest after 1,500 frames
// (34 ms) none of which was. A click's own ringing and the reverberation of the ones
// before stay under that from 25 ms on.
std::vector<int64_t> onsets(const std::vector<int>& s) {
    int peak = 0;
    for (int v : s)
        peak = std::max(peak, std::abs(v));
    std::vector<int64_t> found;
    int64_t loud = -1'000'000; // the latest frame above a third
    for (size_t i = 0; i < s.size(); ++i) {
        if (peak == 0 || std::abs(s[i]) <= peak / 3) continue;
        const auto at = static_cast<int64_t>(i);
        if (at - loud > 1500) found.push_back(at);
        loud = at;
    }
    return found;
}

// One byte and its time from the first click, in microseconds.
struct Timed {
    uint8_t byte;
    uint64_t at_us;
};

// Side-stick clicks on the drum channel, 80 to 140 ms apart at uneven gaps (so that they
// fall at every place within the synthesizer's blocks), each let go 30 ms after; with
// traffic, over a controller and a pitch bend on two other channels every millisecond.
std::vector<Timed> clicks(int count, bool traffic = false) {
    std::vector<Timed> bytes;
    uint64_t at = 0;
    for (int i = 0; i < count; ++i) {
        for (uint8_t b : {0x99, 0x25, 0x70})
            bytes.push_back({b, at});
        for (uint8_t b : {0x89, 0x25, 0x00})
            bytes.push_back({b, at + 30'000});
        at += 80'000 + static_cast<uint64_t>(i * 7919 % 60'000);
    }
    for (uint64_t t = 0; traffic && t < at; t += 1000) {
        const auto v = static_cast<uint8_t>(t / 1000 % 128);
        for (uint8_t b : {uint8_t{0xB1}, uint8_t{0x01}, v, uint8_t{0xE2}, v, uint8_t{0x40}})
            bytes.push_back({b, t});
    }
    std::stable_sort(bytes.begin(), bytes.end(),
                     [](const Timed& a, const Timed& b) { return a.at_us < b.at_us; });
    return bytes;
}

// The live synthesizer's figures, for a failure's message.
std::string timing_words(const platform::SynthLiveTiming& t) {
    return std::to_string(t.callbacks) + " callbacks, " + std::to_string(t.messages) +
           " bytes placed, " + std::to_string(t.late) +
           " past their frame, the most used of the delay " + std::to_string(t.max_used_us) +
           " us, the largest jitter " + std::to_string(t.max_jitter_us) + " us, loop restarts " +
           std::to_string(t.loop_restarts) + ", grid moves " + std::to_string(t.grid_moves);
}

// When the sink began to close, in clock_now_us's count.
uint64_t closing_at_us = 0;

class SinkSynthLiveRealTime : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::midi_sink_reset();
        platform::clock_use_virtual(false);
        if (platform::midi_sink_find_soundfont().empty())
            GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
    }
    void TearDown() override {
        platform::midi_sink_reset();
        platform::midi_sink_synth_use_audio_file("");
        platform::clock_use_virtual(false);
    }

    // Opens the live synthesizer on the stand-in, its file at path, and waits until the
    // soundfont is loaded.
    void open_live(const std::string& path) {
        platform::midi_sink_synth_use_audio_file(path);
        std::string error;
        ASSERT_EQ(platform::midi_sink_open("synth", &error), 0) << error;
        platform::midi_sink_flush();
    }

    // The bytes written at once, each stamped start_us plus its time, as the dispatcher
    // hands an interrupt's output over ahead of its time.
    static void write_ahead(const std::vector<Timed>& bytes, uint64_t start_us) {
        for (const Timed& t : bytes)
            platform::midi_sink_write(t.byte, start_us + t.at_us);
    }

    // The same bytes rendered on the virtual clock into a WAV at path.
    static void render(const std::vector<Timed>& bytes, const std::string& path) {
        platform::clock_use_virtual(true);
        std::string error;
        ASSERT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;
        for (const Timed& t : bytes) {
            platform::clock_advance_us(t.at_us - platform::clock_now_us());
            platform::midi_sink_write(t.byte, platform::clock_now_us());
        }
        platform::clock_advance_us(200'000);
        ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
        platform::clock_use_virtual(false);
    }

    testsupport::TempDir dir_;
};

TEST_F(SinkSynthLiveRealTime, EveryClickSetsInAtTheRendersFrameFromTheFirstOn) {
    // Given a click song of 24 clicks over traffic on other channels, written ahead to the
    // live synthesizer, starting a little after the writing
    const std::vector<Timed> song = clicks(24, true);
    open_live(dir_.file("live.wav"));
    if (HasFatalFailure()) return;
    write_ahead(song, platform::clock_now_us() + 50'000);

    // When it has played, and the same bytes are rendered
    std::this_thread::sleep_for(std::chrono::microseconds(song.back().at_us + 150'000));
    const platform::SynthLiveTiming timing = platform::midi_sink_synth_timing();
    std::string error;
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    render(song, dir_.file("render.wav"));
    if (HasFatalFailure()) return;

    if (timing.max_jitter_us > static_cast<int64_t>(platform::synth_live_delay_us / 2))
        GTEST_SKIP() << "the machine held the audio thread up " << timing.max_jitter_us / 1000
                     << " ms, more than the live synthesizer's delay is there for";

    // Then the live file holds every click, each at the frame where the render has it
    // (both from the first click on), and none came past its frame. What this tolerates of
    // a loaded machine is the delay: a byte handed on up to 40 ms late still comes before
    // its callback; a callback held up longer than half of it skips the test above.
    const std::vector<int64_t> live = onsets(wav_left(dir_.file("live.wav")));
    const std::vector<int64_t> rendered = onsets(wav_left(dir_.file("render.wav")));
    ASSERT_EQ(rendered.size(), 24u);
    ASSERT_EQ(live.size(), rendered.size());
    SCOPED_TRACE(timing_words(timing));
    for (size_t i = 1; i < live.size(); ++i) {
        SCOPED_TRACE("click " + std::to_string(i));
        EXPECT_EQ(live[i] - live[0], rendered[i] - rendered[0]);
    }
    EXPECT_EQ(timing.late, 0u) << "of " << timing.messages;
    EXPECT_EQ(timing.grid_moves, 0u) << "the stand-in keeps this clock: the grid never moves";
    EXPECT_EQ(timing.messages, song.size());
    EXPECT_EQ(timing.period_frames, 64);
    EXPECT_NEAR(timing.period_us, 64e6 / rate_hz, 5.0);
}

TEST_F(SinkSynthLiveRealTime, AWithdrawalAndTheClosingDropWhatIsStampedAfterThem) {
    // Given ten clicks written ahead to the live synthesizer, 100 ms apart from 100 ms on
    std::vector<Timed> song;
    for (int i = 0; i < 10; ++i)
        for (uint8_t b : {0x99, 0x25, 0x70, 0x89, 0x25, 0x00})
            song.push_back({b, 100'000 + 100'000 * static_cast<uint64_t>(i)});
    open_live(dir_.file("live.wav"));
    if (HasFatalFailure()) return;
    const uint64_t start = platform::clock_now_us();
    write_ahead(song, start);

    // When what is due after 450 ms is withdrawn (the timer's interrupt masked), and then
    // the sink closes at 620 ms with one more click written stamped 120 ms after that
    // (were it kept, the closing would wait for it to sound)
    platform::midi_sink_withdraw(start + 450'000);
    std::this_thread::sleep_for(
        std::chrono::microseconds(start + 620'000 - platform::clock_now_us()));
    // (and the four clicks kept have all been given to the synthesizer: on a loaded machine
    // the stand-in's thread may be held up past the time the closing waits for it, which is
    // not what this test is about; the late click is stamped from after this wait)
    const auto given_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (platform::midi_sink_synth_timing().messages < 24 &&
           std::chrono::steady_clock::now() < given_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const platform::SynthLiveTiming given = platform::midi_sink_synth_timing();
    const std::vector<Timed> late{{0x99, 0},      {0x25, 0},      {0x70, 0},
                                  {0x89, 30'000}, {0x25, 30'000}, {0x00, 30'000}};
    const uint64_t late_at_us = platform::clock_now_us() + 120'000;
    write_ahead(late, late_at_us);
    platform::midi_sink_set_closing_hook([] { closing_at_us = platform::clock_now_us(); });
    std::string error;
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    platform::midi_sink_set_closing_hook(nullptr);
    if (closing_at_us + 60'000 >= late_at_us)
        GTEST_SKIP() << "the machine held the closing up till near the late click's time";

    // Then only the four clicks stamped before the withdrawal's time sound, and by the
    // closing only their bytes had been given to the synthesizer (those of the fifth and
    // sixth click were due before it)
    const platform::SynthLiveTiming timing = platform::midi_sink_synth_timing();
    const std::vector<int64_t> heard = onsets(wav_left(dir_.file("live.wav")));
    std::string at;
    for (int64_t frame : heard)
        at += " " + std::to_string(frame);
    EXPECT_EQ(heard.size(), 4u) << "clicks at frames" << at << " of the file; "
                                << timing_words(timing);
    EXPECT_EQ(given.messages, 24u) << timing_words(given);
}

TEST_F(SinkSynthLiveRealTime, TheStandInsFileTakesTheTargetsPlaceOnlyWhenTheSinkCloses) {
    // Given a file already at the stand-in's path, and the live synthesizer opened on it
    // with one click written ahead
    const std::string path = dir_.file("live.wav");
    ASSERT_TRUE(testsupport::write_file(path, "old bytes"));
    open_live(path);
    if (HasFatalFailure()) return;
    write_ahead({{0x99, 0}, {0x25, 0}, {0x70, 0}, {0x89, 30'000}, {0x25, 30'000}, {0x00, 30'000}},
                platform::clock_now_us() + 20'000);

    // When it has played for a while, the old file is still there as it was, and nothing
    // else is in the folder
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(testsupport::read_file(path), "old bytes");
    EXPECT_EQ(testsupport::file_names(dir_.path()), std::vector<std::string>{"live.wav"});

    // Then once it closes, the file is the WAV with the click in it
    std::string error;
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    EXPECT_EQ(onsets(wav_left(path)).size(), 1u);
    EXPECT_EQ(testsupport::file_names(dir_.path()), std::vector<std::string>{"live.wav"});
}

TEST_F(SinkSynthLiveRealTime, AStandInFileThatCannotBeWrittenIsRefusedAtOpenNamingIt) {
    // Given targets no file can be written to: a folder that is not there, and a folder
    struct Case {
        const char* name;
        std::string path;
        const char* reason;
    };
    const Case cases[] = {
        {"in a missing folder", dir_.file("none/live.wav"), "No such file or directory"},
        {"a folder", dir_.path(), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // When the live synthesizer is opened on it
        platform::midi_sink_synth_use_audio_file(c.path);
        std::string error;
        // Then it does not open, the message names the file and the reason, and nothing is
        // left in the folder
        EXPECT_NE(platform::midi_sink_open("synth", &error), 0);
        EXPECT_NE(error.find("no audio output"), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_TRUE(testsupport::file_names(dir_.path()).empty());
    }
}

} // namespace
