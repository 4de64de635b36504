// smf98play end to end: the real program on a real terminal in tmux, with its MIDI going
// to the log or WAV sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/midi_sink.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::smf0;
using tmux_test::Options;
using tmux_test::Session;

const std::string program = SMF98_BINARY_DIR "/smf98play";

// Eight notes of 480 ticks (half a second at the default tempo), no tempo event.
Bytes song() {
    Bytes t{0x00, 0xC0, 0x00};
    for (unsigned char key = 60; key < 68; ++key)
        t.insert(t.end(), {0x00, 0x90, key, 0x64, 0x83, 0x60, 0x80, key, 0x00});
    t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    return smf0(t, 480);
}

// Two notes of 0.3 s with 1.5 s of silence between them (about 1041 us a tick).
Bytes two_notes() {
    return smf0({0x00, 0xC0, 0x00, 0x00, 0x90, 0x45, 0x70, 0x82, 0x20, 0x80, 0x45, 0x00, 0x8B,
                 0x20, 0x90, 0x45, 0x70, 0x82, 0x20, 0x80, 0x45, 0x00, 0x00, 0xFF, 0x2F, 0x00},
                480);
}

struct LogByte {
    uint64_t time_us;
    unsigned byte;
};

class Smf98playE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_TMUX();
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "smf98play was not built";
        ASSERT_TRUE(temp_.made());
    }
    void TearDown() override { session_.reset(); }

    void write(const std::string& name, const Bytes& bytes) {
        testsupport::write_bytes(temp_.file(name), bytes);
    }

    Bytes read(const std::string& name) const { return testsupport::read_bytes(temp_.file(name)); }

    // Starts smf98play in the test's directory with SMF98_MIDI_OUT set to sink.
    Session& start(const std::string& sink) {
        Options options;
        options.cwd = dir_;
        if (!sink.empty()) options.env.push_back({"SMF98_MIDI_OUT", sink});
        session_ = std::make_unique<Session>(options);
        EXPECT_TRUE(session_->start({program})) << session_->error();
        return *session_;
    }

    std::string row(int y) const {
        const auto rows = session_->rows();
        return y <= static_cast<int>(rows.size()) ? rows[y - 1] : "";
    }

    std::vector<LogByte> log() const {
        std::vector<LogByte> bytes;
        std::ifstream in(dir_ + "/midi.log");
        LogByte b{};
        while (in >> std::dec >> b.time_us >> std::hex >> b.byte)
            bytes.push_back(b);
        return bytes;
    }

    // Waits until the log holds at least n bytes.
    bool wait_log(size_t n, std::chrono::milliseconds timeout = 10s) const {
        for (auto end = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
            if (log().size() >= n) return true;
        }
        return false;
    }

    // Waits until the log has not grown for the given time; its size then.
    size_t wait_log_still(std::chrono::milliseconds still) const {
        size_t n = log().size();
        for (auto since = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - since < still;) {
            std::this_thread::sleep_for(50ms);
            if (size_t now = log().size(); now != n) {
                n = now;
                since = std::chrono::steady_clock::now();
            }
        }
        return n;
    }

    // Chooses the first file of the selector and waits for the player's status line.
    void choose_first(const std::string& name) {
        ASSERT_TRUE(session_->wait_for(name)) << session_->capture();
        session_->send_keys({"Enter"});
        ASSERT_TRUE(session_->wait_for(name + "  stopped")) << session_->capture();
    }

    void expect_ended_cleanly(int status) {
        ASSERT_TRUE(session_->wait_exit()) << session_->capture();
        EXPECT_EQ(session_->exit_status(), status);
        EXPECT_EQ(session_->stty_after(), session_->stty_before());
        EXPECT_EQ(session_->query("#{alternate_on}"), "0");
    }

    testsupport::TempDir temp_{"smf98play-e2e"};
    const std::string dir_{temp_.path()};
    std::unique_ptr<Session> session_;
};

TEST_F(Smf98playE2e, ANewcomersSessionFromChoosingToLeaving) {
    // Given a folder with one MIDI file and smf98play started there on the log sink
    write("SONG.MID", song());
    Session& s = start("log:" + dir_ + "/midi.log");
    ASSERT_TRUE(s.wait_for("SONG.MID")) << s.capture();
    EXPECT_NE(row(26).find("ESC or q end"), std::string::npos) << s.capture();

    // When the file is chosen, the status line names it, its state and length, where the
    // sound goes, and the keys as far as they fit
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("SONG.MID  stopped 0:00/0:04  tempo 100%  log:")) << s.capture();
    EXPECT_NE(row(26).find("/midi.log  "), std::string::npos) << s.capture();
    EXPECT_NE(row(26).find("q back"), std::string::npos) << s.capture();
    for (int y = 1; y <= 25; ++y)
        EXPECT_EQ(row(y).find("q back"), std::string::npos);

    // ] makes the file's default tick of 1041 us one percent shorter, shown on row 24
    s.send_keys({"]"});
    ASSERT_TRUE(s.wait_for("tempo=1031d")) << s.capture();
    EXPECT_NE(row(24).find("tempo=1031d"), std::string::npos) << s.capture();

    // s plays: the log gets the file's first messages with their status bytes; z stops
    s.send_keys({"s"});
    ASSERT_TRUE(wait_log(7)) << s.capture();
    s.send_keys({"z"});
    const size_t after_stop = wait_log_still(1500ms);
    const std::vector<LogByte> played = log();
    const unsigned first[] = {0xC0, 0x00, 0x90, 0x3C, 0x64, 0x80, 0x3C};
    for (size_t i = 0; i < std::size(first); ++i)
        EXPECT_EQ(played[i].byte, first[i]) << i;
    size_t note_ons = 0;
    for (const LogByte& b : played)
        note_ons += b.byte == 0x90;
    EXPECT_LT(note_ons, 8u) << "z did not stop the music";
    EXPECT_GT(played[5].time_us - played[2].time_us, 400'000u); // the note lasts ~0.49 s

    // @ and 0 show their dumps
    s.send_keys({"@"});
    ASSERT_TRUE(s.wait_for("**** Header list ****")) << s.capture();
    EXPECT_EQ(row(2), "4d  54  68  64  00  00  00  06  00  00  00  01  01  e0");
    s.send_keys({"0"});
    ASSERT_TRUE(s.wait_for("*** Ch 0 ***")) << s.capture();
    EXPECT_EQ(row(3), "00");
    EXPECT_EQ(row(4), "c0 00 00");
    EXPECT_EQ(row(5), "90 3c 64 83 60");

    // p converts and writes the file under the name typed
    s.send_keys({"p"});
    ASSERT_TRUE(s.wait_for("new file_name=")) << s.capture();
    s.send_text("OUT.MID");
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("convert end  press anykey")) << s.capture();
    const Bytes out = read("OUT.MID");
    const Bytes head{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 0x10, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    ASSERT_GE(out.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_gone("convert end")) << s.capture();

    // q goes back to the selector, which now lists the new file too
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    ASSERT_TRUE(s.wait_for("OUT.MID")) << s.capture();
    EXPECT_NE(s.capture().find("SONG.MID"), std::string::npos);
    const size_t before_end = wait_log_still(300ms);
    EXPECT_GE(before_end, after_stop);

    // ESC ends the program with the terminal as it was and no MIDI after the end
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log().size(), before_end);
}

TEST_F(Smf98playE2e, PlaysAShortFileIntoAWavWithSoundWhereTheNotesAre) {
    if (platform::midi_sink_find_soundfont().empty()) GTEST_SKIP() << "no soundfont installed";
    // Given a file of two short notes 1.5 s apart, played into a WAV to its end
    write("TWO.MID", two_notes());
    Session& s = start("wav:" + dir_ + "/out.wav");
    choose_first("TWO.MID");
    s.send_keys({"s"});
    std::this_thread::sleep_for(3s);
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);

    // When the WAV is read as 50 ms windows of its loudness
    const Bytes wav = read("out.wav");
    ASSERT_GT(wav.size(), 44u);
    ASSERT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    constexpr size_t frame = 4, window = 44100 / 20;
    std::vector<double> rms;
    for (size_t at = 44; at + window * frame <= wav.size(); at += window * frame) {
        double sum = 0;
        for (size_t i = 0; i < window; ++i) {
            const size_t p = at + i * frame;
            const int16_t left = static_cast<int16_t>(wav[p] | wav[p + 1] << 8);
            sum += double(left) * left;
        }
        rms.push_back(std::sqrt(sum / window));
    }

    // Then there are two onsets of sound, 1,728 ticks (1.8 s) apart, with silence before each
    const double loud = 300, quiet = 30;
    std::vector<size_t> onsets;
    bool silent = true;
    for (size_t w = 0; w < rms.size(); ++w) {
        if (silent && rms[w] > loud) {
            onsets.push_back(w);
            silent = false;
        } else if (!silent && rms[w] < quiet) {
            silent = true;
        }
    }
    ASSERT_EQ(onsets.size(), 2u) << "windows: " << rms.size();
    const double gap_s = double(onsets[1] - onsets[0]) / 20;
    EXPECT_NEAR(gap_s, 1.8, 0.15);
    ASSERT_GE(onsets[0], 2u);
    EXPECT_LT(rms[onsets[0] - 2], quiet); // the onset may fall inside the window before
    EXPECT_LT(rms[onsets[1] - 2], quiet);
}

struct SignalCase {
    int sig;
    const char* name;
};

class Smf98playSignal : public Smf98playE2e, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Smf98playSignal, DuringPlaybackStopsTheMusicAndRestoresTheTerminal) {
    // Given smf98play playing a file into the log
    write("SONG.MID", song());
    Session& s = start("log:" + dir_ + "/midi.log");
    choose_first("SONG.MID");
    s.send_keys({"s"});
    ASSERT_TRUE(wait_log(5)) << s.capture();

    // When the signal arrives
    ASSERT_GT(s.pid(), 0);
    ASSERT_EQ(::kill(s.pid(), GetParam().sig), 0);

    // Then the program ends by it, the terminal is as before, and the music has stopped
    expect_ended_cleanly(128 + GetParam().sig);
    const size_t at_end = log().size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log().size(), at_end);
    size_t note_ons = 0;
    for (const LogByte& b : log())
        note_ons += b.byte == 0x90;
    EXPECT_LT(note_ons, 8u);
}

TEST_P(Smf98playSignal, DuringPlaybackIntoAWavLeavesACompleteWav) {
    if (platform::midi_sink_find_soundfont().empty()) GTEST_SKIP() << "no soundfont installed";
    // Given smf98play playing a file into a WAV
    write("SONG.MID", song());
    Session& s = start("wav:" + dir_ + "/out.wav");
    choose_first("SONG.MID");
    s.send_keys({"s"});
    std::this_thread::sleep_for(800ms);

    // When the signal arrives
    ASSERT_GT(s.pid(), 0);
    ASSERT_EQ(::kill(s.pid(), GetParam().sig), 0);

    // Then the sink was closed cleanly: the WAV's sizes match its length
    expect_ended_cleanly(128 + GetParam().sig);
    const Bytes wav = read("out.wav");
    ASSERT_GT(wav.size(), 44u + 44100u * 4 / 2) << "less than half a second rendered";
    auto le32 = [&](size_t p) {
        return uint32_t(wav[p]) | uint32_t(wav[p + 1]) << 8 | uint32_t(wav[p + 2]) << 16 |
               uint32_t(wav[p + 3]) << 24;
    };
    EXPECT_EQ(le32(4), wav.size() - 8);
    EXPECT_EQ(le32(40), wav.size() - 44);
}

INSTANTIATE_TEST_SUITE_P(Signals, Smf98playSignal,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT"},
                                           SignalCase{SIGTERM, "SIGTERM"},
                                           SignalCase{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Smf98playE2e, EscInTheSelectorEndsTheProgramAtOnce) {
    // Given smf98play showing its selector
    write("SONG.MID", song());
    Session& s = start("none");
    ASSERT_TRUE(s.wait_for("SONG.MID")) << s.capture();

    // When ESC is pressed
    s.send_keys({"Escape"});

    // Then it ends with the terminal restored
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, QInThePlayerStopsTheMusicAndShowsTheSelectorAgain) {
    // Given a file playing into the log
    write("SONG.MID", song());
    Session& s = start("log:" + dir_ + "/midi.log");
    choose_first("SONG.MID");
    s.send_keys({"s"});
    ASSERT_TRUE(wait_log(5)) << s.capture();

    // When q is pressed
    s.send_keys({"q"});

    // Then the selector is back and no more notes come
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    const size_t n = wait_log_still(1200ms);
    size_t note_ons = 0;
    for (const LogByte& b : log())
        note_ons += b.byte == 0x90;
    EXPECT_LT(note_ons, 8u);
    EXPECT_EQ(log().size(), n);
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, StartsWithoutAnySettingAndPrintsNothingUnderTheScreen) {
    // Given no SMF98_MIDI_OUT at all: the synthesizer where sound can be had, else none
    ::unsetenv("SMF98_MIDI_OUT");
    write("SONG.MID", song());
    Session& s = start("");

    // When a file is chosen, played a little and stopped, and the program left
    choose_first("SONG.MID");
    s.send_keys({"s"});
    std::this_thread::sleep_for(300ms);
    s.send_keys({"z", "q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});

    // Then it ran and ended cleanly, and no library message reached the terminal
    expect_ended_cleanly(0);
    const std::string screen = s.capture();
    for (const char* noise : {"ALSA", "fluidsynth", "PCM", "error"})
        EXPECT_EQ(screen.find(noise), std::string::npos) << noise << "\n" << screen;
}

TEST_F(Smf98playE2e, PlaysTheFirstFileOfTheCorpusWithStatusBytes) {
    const std::string corpus = SMF98_SOURCE_DIR "/../shared/corpus/jazz-soft";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    // Given smf98play started in the corpus folder (read only: nothing is written there)
    Options options;
    options.cwd = corpus;
    options.env.push_back({"SMF98_MIDI_OUT", "log:" + dir_ + "/midi.log"});
    session_ = std::make_unique<Session>(options);
    Session& s = *session_;
    ASSERT_TRUE(s.start({program})) << s.error();
    ASSERT_TRUE(s.wait_for(".MID")) << s.capture();

    // When the first file is chosen, played a moment and stopped
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("  stopped ")) << s.capture();
    s.send_keys({"s"});
    ASSERT_TRUE(wait_log(3)) << s.capture();
    s.send_keys({"z", "q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});

    // Then its first byte on the wire is a status byte, and the program ended cleanly
    expect_ended_cleanly(0);
    EXPECT_GE(log().front().byte, 0x80u);
}

TEST_F(Smf98playE2e, AnswersHelpAndVersionBeforeAnythingStarts) {
    struct Case {
        const char* option;
        const char* expected;
    };
    for (const Case& c : {Case{"--version", "smf98play " SMF98_VERSION},
                          Case{"--help", "Usage: smf98play [OPTIONS] [FILE | FOLDER]"}}) {
        // Given no terminal at all (standard input is not one)
        const std::string command = program + " " + c.option + " </dev/null 2>&1";
        // When the option is given
        FILE* p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string text;
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p))
            text.append(buf, n);
        // Then the answer is printed and the program ends with status 0
        EXPECT_EQ(::pclose(p), 0) << c.option;
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
}

} // namespace
