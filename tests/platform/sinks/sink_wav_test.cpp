// The WAV sink: the synthesizer rendered in performance time, so the sound of a byte
// starts at the moment it was sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "platform/machine/cpu.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_wav.h"
#include "support/midiout_files.h"
#include "support/sink_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

constexpr int rate_hz = 44100;

uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t at) {
    return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

struct Wav {
    bool ok = false;
    std::vector<int16_t> left;
    std::vector<int16_t> right;
};

// Reads a 16-bit stereo PCM WAV file with the plain 44-byte header.
Wav read_wav(const std::string& path) {
    Wav wav;
    std::string s = read_file(path);
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 8, "WAVEfmt ") != 0 ||
        s.compare(36, 4, "data") != 0)
        return wav;
    EXPECT_EQ(le32(s, 4), s.size() - 8);
    EXPECT_EQ(le16(s, 20), 1); // PCM
    EXPECT_EQ(le16(s, 22), 2); // stereo
    EXPECT_EQ(le32(s, 24), uint32_t(rate_hz));
    EXPECT_EQ(le16(s, 34), 16); // bits
    uint32_t data = le32(s, 40);
    if (data != s.size() - 44 || data % 4 != 0) return wav;
    for (size_t at = 44; at < s.size(); at += 4) {
        wav.left.push_back(static_cast<int16_t>(le16(s, at)));
        wav.right.push_back(static_cast<int16_t>(le16(s, at + 2)));
    }
    wav.ok = true;
    return wav;
}

class SinkWav : public testsupport::SinkTest {
  protected:
    void SetUp() override {
        SinkTest::SetUp();
        if (platform::midi_sink_find_soundfont().empty())
            GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
    }
    void send(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            platform::midi_sink_write(b, platform::clock_now_us());
    }
    TempDir dir;
};

// The first frame that is not silent; the size when all are.
size_t first_sound(const Wav& wav) {
    for (size_t i = 0; i < wav.left.size(); ++i)
        if (wav.left[i] != 0 || wav.right[i] != 0) return i;
    return wav.left.size();
}

// The loudest sample of frames [from, to).
int peak(const Wav& wav, size_t from, size_t to) {
    int p = 0;
    for (size_t i = from; i < to && i < wav.left.size(); ++i)
        p = std::max({p, std::abs(int(wav.left[i])), std::abs(int(wav.right[i]))});
    return p;
}

// The file ends once the sound has died away: its last 10 ms are zero.
void expect_silent_end(const Wav& wav) {
    ASSERT_GE(wav.left.size(), size_t(rate_hz / 100));
    EXPECT_EQ(peak(wav, wav.left.size() - rate_hz / 100, wav.left.size()), 0);
}

constexpr size_t max_release_frames = 3 * rate_hz;

TEST_F(SinkWav, TheFileRunsFromTheFirstByteToTheReleaseAfterTheLast) {
    // Given a WAV sink opened at 1 s of the clock
    platform::clock_advance_us(1'000'000);
    std::string path = dir.file("note.wav");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;

    // When a note is sent 0.5 s later, released 0.5 s after that, and the sink closed
    // 10 s after the release
    platform::clock_advance_us(500'000);
    send({0x90, 0x45, 0x70});
    platform::clock_advance_us(500'000);
    send({0x80, 0x45, 0x40});
    platform::clock_advance_us(10'000'000);
    // While it is open the finished name does not exist yet
    platform::midi_sink_flush();
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    EXPECT_EQ(testsupport::file_names(dir.path()), std::vector<std::string>{"note.wav"});

    // Then the file sounds from its first frames: the time before the note is not in it
    Wav wav = read_wav(path);
    ASSERT_TRUE(wav.ok);
    EXPECT_LT(first_sound(wav), size_t(64 + 44)); // within the synthesizer's block and 1 ms
    EXPECT_GT(peak(wav, 0, rate_hz / 10), 500) << "the note is audible";

    // And it lasts the note's half second and its release, not the 10 s before closing
    ASSERT_GT(wav.left.size(), size_t(rate_hz / 2));
    EXPECT_LE(wav.left.size(), size_t(rate_hz / 2) + max_release_frames);
    EXPECT_GT(peak(wav, rate_hz / 2 - 2000, rate_hz / 2), 100) << "sounding up to the note-off";
    expect_silent_end(wav);
}

TEST_F(SinkWav, NothingSentGivesAnEmptyFile) {
    // Given a WAV sink open for a quarter of a second with nothing sent
    std::string path = dir.file("quiet.wav");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;
    platform::clock_advance_us(250'000);

    // When it is closed, Then the file is a valid WAV of no frames
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    Wav wav = read_wav(path);
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.left.size(), 0u);
}

TEST_F(SinkWav, ANoteHeldAtClosingSoundsToTheClosingThenIsReleased) {
    // Given a held note and sustain pedal down when the sink is closed 0.3 s later
    std::string path = dir.file("held.wav");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;
    send({0xB0, 0x40, 0x7F, 0x90, 0x40, 0x70});
    platform::clock_advance_us(300'000);

    // When it is closed, Then the file sounds up to the closing time and then dies away
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    Wav wav = read_wav(path);
    ASSERT_TRUE(wav.ok);
    const size_t closing = rate_hz * 3 / 10;
    ASSERT_GT(wav.left.size(), closing);
    EXPECT_LE(wav.left.size(), closing + max_release_frames);
    EXPECT_GT(peak(wav, closing - 2000, closing), 100);
    expect_silent_end(wav);
}

TEST_F(SinkWav, OnTheRealClockTheFileStartsAtTheFirstByte) {
    // Given a WAV sink on the real clock, quiet for 0.7 s
    platform::clock_use_virtual(false);
    std::string path = dir.file("real.wav");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));

    // When a note is sent and the sink closed a little later
    send({0x90, 0x45, 0x70});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;

    // Then the file sounds from its start, not after the 0.7 s quiet spell (the bound is
    // well under it: the three bytes are stamped as they are sent, and a loaded machine
    // may hold the sender back between them), and holds the note up to the closing
    Wav wav = read_wav(path);
    ASSERT_TRUE(wav.ok);
    EXPECT_LT(first_sound(wav), size_t(rate_hz / 20));
    ASSERT_GT(wav.left.size(), size_t(rate_hz / 10));
    EXPECT_GT(peak(wav, rate_hz / 10 - 2000, rate_hz / 10), 100);
    expect_silent_end(wav);
}

TEST_F(SinkWav, AFileThatCannotBeWrittenIsReportedAtClosingAndLeavesNothing) {
    // Given a WAV sink playing a note while files may grow to 10,000 bytes only
    std::string path = dir.file("big.wav");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;
    send({0x90, 0x45, 0x70});
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 10'000;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN); // a failed write, not a killed process
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    // When a second of sound is due and rendered
    platform::clock_advance_us(1'000'000);
    platform::midi_sink_wav_render_to(platform::clock_now_us());

    // Then the failure is known at once, while the sink is open
    EXPECT_EQ(platform::midi_sink_failure(), std::string("wav: ") + std::strerror(EFBIG));

    // When the sink is closed
    int result = platform::midi_sink_close(&error);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    // Then closing fails with the file's name and reason, and no file is left
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error,
              "SMF98_MIDI_OUT=wav:" + path + ": can't write " + path + ": " + std::strerror(EFBIG));
    EXPECT_TRUE(testsupport::file_names(dir.path()).empty());
}

TEST_F(SinkWav, TheMachineReportsAWavFileItCouldNotFinish) {
    // Given the machine started on a WAV under a new name, a name that a folder then takes
    std::string value = "wav:" + dir.file("taken");
    testsupport::ScopedEnv env("SMF98_MIDI_OUT", value.c_str());
    std::string error;
    ASSERT_EQ(platform::machine_start(&error), 0) << error;
    std::filesystem::create_directory(dir.file("taken"));

    // When it stops, Then the file could not be put in place, and the machine says so
    platform::machine_stop();
    EXPECT_NE(platform::machine_stop_error().find("can't write " + dir.file("taken")),
              std::string::npos)
        << platform::machine_stop_error();
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken")));
    EXPECT_EQ(testsupport::file_names(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("taken")));
}

TEST_F(SinkWav, RandomBytesGiveAValidFile) {
    // Given a WAV sink and random bytes over one second
    std::string path = dir.file("random.wav");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;
    std::mt19937 rng(1998);
    for (int i = 0; i < 6000; ++i) {
        // When each byte is written
        platform::midi_sink_write(static_cast<uint8_t>(rng()), platform::clock_now_us());
        platform::clock_advance_us(rng() % 400);
    }
    uint64_t end_us = platform::clock_now_us();

    // Then the sink survives and the file is whole, from the first byte (at 0) to the last
    // and what sounded on
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    Wav wav = read_wav(path);
    ASSERT_TRUE(wav.ok);
    EXPECT_GE(wav.left.size(), end_us * rate_hz / 1'000'000);
    EXPECT_LE(wav.left.size(), end_us * rate_hz / 1'000'000 + max_release_frames);
}

// A note due at frame `frame` of the file, and where it sets in: the synthesizer's 64-frame
// block boundary nearest to it, the later one half way. With rendered_first the file was
// rendered up to the note's time before the note came, as a render keeps its file up with
// its clock between bytes.
struct PlacementCase {
    uint64_t frame;
    bool rendered_first;
    size_t sets_in;
};

const PlacementCase placement_cases[] = {
    {6400, false, 6400}, {6401, false, 6400}, {6431, false, 6400},
    {6432, false, 6464}, {6433, false, 6464}, {6463, false, 6464},
    {6410, true, 6400},  {6431, true, 6400},  {6440, true, 6464},
};

TEST_F(SinkWav, ANoteSetsInAtTheBlockBoundaryNearestItsFrame) {
    // Where the file first sounds for a case (the drum's sample starts quietly: its first
    // frames round to zero, alike wherever the note lands)
    auto sets_in = [&](const PlacementCase& c) {
        platform::midi_sink_reset();
        platform::clock_use_virtual(true);
        const std::string path = dir.file("placed.wav");
        std::string error;
        EXPECT_EQ(platform::midi_sink_open("wav:" + path, &error), 0) << error;
        send({0xB9, 0x07, 0x7F}); // the file's first frame: a controller, no sound
        // The first microsecond whose frame is c.frame
        const uint64_t at_us = (c.frame * 1'000'000 + rate_hz - 1) / rate_hz;
        platform::clock_advance_us(at_us);
        if (c.rendered_first) platform::midi_sink_wav_render_to(platform::clock_now_us());
        send({0x99, 0x25, 0x7F});
        platform::clock_advance_us(20'000);
        send({0x89, 0x25, 0x00});
        EXPECT_EQ(platform::midi_sink_close(&error), 0) << error;
        return first_sound(read_wav(path));
    };
    const size_t attack = sets_in({6400, false, 6400}) - 6400;
    ASSERT_LT(attack, size_t(rate_hz / 100)) << "the drum is heard within 10 ms of its note-on";
    for (const PlacementCase& c : placement_cases) {
        SCOPED_TRACE("frame " + std::to_string(c.frame) +
                     (c.rendered_first ? ", rendered first" : ""));
        EXPECT_EQ(sets_in(c), c.sets_in + attack);
    }
}

} // namespace
