// smf98play end to end: the real program on a real terminal in tmux, with its MIDI going
// to the log or WAV sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/scheduling.h"
#include "platform/sinks/midi_sink.h"
#include "support/midi_log.h"
#include "support/smf_bytes.h"
#include "support/soundfont_bytes.h"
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

// A song of two minutes: song()'s eight notes thirty times over. Longer than any test that
// sends keys or signals while it plays, however loaded the machine.
constexpr size_t long_song_notes = 240;
Bytes long_song() {
    Bytes t{0x00, 0xC0, 0x00};
    for (size_t i = 0; i < long_song_notes; ++i) {
        const auto key = static_cast<unsigned char>(60 + i % 8);
        t.insert(t.end(), {0x00, 0x90, key, 0x64, 0x83, 0x60, 0x80, key, 0x00});
    }
    t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    return smf0(t, 480);
}

// Two notes of 0.3 s with 1.5 s of silence between them (about 1041 us a tick).
Bytes two_notes() {
    return smf0({0x00, 0xC0, 0x00, 0x00, 0x90, 0x45, 0x70, 0x82, 0x20, 0x80, 0x45, 0x00, 0x8B,
                 0x20, 0x90, 0x45, 0x70, 0x82, 0x20, 0x80, 0x45, 0x00, 0x00, 0xFF, 0x2F, 0x00},
                480);
}

// What a shell command prints on standard output; its exit status in *status (-1 when
// it did not exit).
std::string output_of(const std::string& command, int* status) {
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    const int raw = ::pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

using testsupport::LogByte;

// How a test starts smf98play.
struct Start {
    // SMF98_MIDI_OUT: the test's log (midi.log in its folder) when not given, none set when
    // empty.
    std::optional<std::string> sink{};
    int cols = 80;
    int rows = 26;
    std::string cwd{}; // the folder it starts in: the test's own when empty
    std::vector<std::pair<std::string, std::string>> env{}; // more of its environment
    bool no_room = false; // its files may not grow (a full disk as it sees it)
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

    // Starts smf98play with the arguments, as how says.
    Session& start(const Start& how, const std::vector<std::string>& args = {}) {
        Options options;
        options.cwd = how.cwd.empty() ? dir_ : how.cwd;
        options.cols = how.cols;
        options.rows = how.rows;
        const std::string sink = how.sink.value_or(log_sink());
        if (!sink.empty()) options.env.push_back({"SMF98_MIDI_OUT", sink});
        options.env.insert(options.env.end(), how.env.begin(), how.env.end());
        session_ = std::make_unique<Session>(options);
        std::vector<std::string> argv = {program};
        if (how.no_room) argv = {"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\" \"$@\"", program};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(session_->start(argv)) << session_->error();
        return *session_;
    }

    // Starts smf98play in the test's directory with SMF98_MIDI_OUT set to sink (none set
    // when empty), and the arguments.
    Session& start(const std::string& sink, const std::vector<std::string>& args = {},
                   bool no_room = false) {
        return start(Start{.sink = sink, .no_room = no_room}, args);
    }

    // Starts smf98play on the options and FILE song as how says, and waits until its status
    // line says it plays. Call inside ASSERT_NO_FATAL_FAILURE; the session is session_.
    void start_playing(const std::string& song, const Start& how = {},
                       std::vector<std::string> options = {}) {
        options.push_back(song);
        Session& s = start(how, options);
        ASSERT_TRUE(s.wait_for(std::filesystem::path(song).filename().string() + "  playing"))
            << s.capture();
    }

    std::string log_sink() const { return "log:" + dir_ + "/midi.log"; }

    std::string row(int y) const {
        const auto rows = session_->rows();
        return y <= static_cast<int>(rows.size()) ? rows[y - 1] : "";
    }

    std::vector<LogByte> log() const { return testsupport::read_midi_log(dir_ + "/midi.log"); }

    // Waits until the log holds at least n bytes.
    bool wait_log(size_t n, std::chrono::milliseconds timeout = 10s) const {
        return testsupport::wait_midi_log(dir_ + "/midi.log", n, timeout);
    }

    // Waits until the log has not grown for the given time; its size then.
    size_t wait_log_still(std::chrono::milliseconds still) const {
        return testsupport::wait_midi_log_still(dir_ + "/midi.log", still);
    }

    // Chooses the first file of the selector and waits for the player's status line.
    void choose_first(const std::string& name) {
        ASSERT_TRUE(session_->wait_for(name)) << session_->capture();
        session_->send_keys({"Enter"});
        ASSERT_TRUE(session_->wait_for(name + "  stopped")) << session_->capture();
    }

    // Chooses the file, plays it for a moment, stops it and leaves the program.
    void play_a_moment_and_leave(const std::string& name) {
        choose_first(name);
        session_->send_keys({"s"});
        std::this_thread::sleep_for(300ms);
        session_->send_keys({"z", "q"});
        ASSERT_TRUE(session_->wait_for("ESC or q end")) << session_->capture();
        session_->send_keys({"Escape"});
    }

    // The pane's text with its rows joined: a message wraps at the pane's 80 columns.
    std::string unwrapped_screen() const {
        std::string text = session_->capture();
        std::erase(text, '\n');
        return text;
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
    write("SONG.MID", long_song());
    Session& s = start("log:" + dir_ + "/midi.log");
    ASSERT_TRUE(s.wait_for("SONG.MID")) << s.capture();
    EXPECT_NE(row(26).find("ESC or q end"), std::string::npos) << s.capture();

    // When the file is chosen, the status line names it, its state and length, where the
    // sound goes, and the keys as far as they fit
    s.send_keys({"Enter"});
    // (two minutes by the file, which the exact timer plays to the microsecond; the old
    // machine's tick of 1,040 us against the file's 1,041.7 would make it 1:59.8)
    ASSERT_TRUE(s.wait_for("SONG.MID  stopped 0:00/2:00  tempo 100%  log:")) << s.capture();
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
    EXPECT_LT(note_ons, long_song_notes) << "z did not stop the music";
    EXPECT_GT(played[5].time_us - played[2].time_us, 400'000u); // the note lasts ~0.49 s

    // @ and 0 show their dumps
    s.send_keys({"@"});
    ASSERT_TRUE(s.wait_for("**** Header list ****")) << s.capture();
    EXPECT_EQ(row(2), "4d  54  68  64  00  00  00  06  00  00  00  01  01  e0");
    // (the song's track runs past the screen: its end is what stays in view)
    s.send_keys({"0"});
    ASSERT_TRUE(s.wait_for("ff 2f 00")) << s.capture();
    int end_row = 0;
    for (int y = 3; y <= 25; ++y)
        if (row(y) == "ff 2f 00") end_row = y;
    ASSERT_GT(end_row, 2) << s.capture();
    EXPECT_EQ(row(end_row - 2), "90 43 64 83 60");
    EXPECT_EQ(row(end_row - 1), "80 43 00 00");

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

// A 16-bit stereo WAV's left channel as 50 ms windows of its loudness; empty when the
// file is no whole WAV (its sizes must match its length).
std::vector<double> wav_windows(const Bytes& wav) {
    std::vector<double> rms;
    if (wav.size() < 44 || std::string(wav.begin(), wav.begin() + 4) != "RIFF") return rms;
    auto le32 = [&](size_t p) {
        return uint32_t(wav[p]) | uint32_t(wav[p + 1]) << 8 | uint32_t(wav[p + 2]) << 16 |
               uint32_t(wav[p + 3]) << 24;
    };
    if (le32(4) != wav.size() - 8 || le32(40) != wav.size() - 44) return rms;
    constexpr size_t frame = 4, window = 44100 / 20;
    for (size_t at = 44; at + window * frame <= wav.size(); at += window * frame) {
        double sum = 0;
        for (size_t i = 0; i < window; ++i) {
            const size_t p = at + i * frame;
            const int16_t left = static_cast<int16_t>(wav[p] | wav[p + 1] << 8);
            sum += double(left) * left;
        }
        rms.push_back(std::sqrt(sum / window));
    }
    return rms;
}

TEST_F(Smf98playE2e, PlaysAShortFileIntoAWavFromItsFirstNoteToTheReleaseAfterTheStop) {
    if (platform::midi_sink_find_soundfont().empty()) GTEST_SKIP() << "no soundfont installed";
    // Given a file of two short notes 1.5 s apart, played into a WAV to its end, stopped,
    // and the program left after 5 s more in the selector
    write("TWO.MID", two_notes());
    Session& s = start("wav:" + dir_ + "/out.wav");
    choose_first("TWO.MID");
    const auto started = std::chrono::steady_clock::now();
    s.send_keys({"s"});
    std::this_thread::sleep_for(3s);
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    const double played_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(5s);
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);

    // When the WAV is read as 50 ms windows of its loudness
    const std::vector<double> rms = wav_windows(read("out.wav"));
    ASSERT_FALSE(rms.empty());

    // Then there are two onsets of sound, 1,728 ticks (1.8 s) apart, the first at the
    // very start: nothing of the time before the first note is in the file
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
    EXPECT_EQ(onsets[0], 0u);
    const double gap_s = double(onsets[1] - onsets[0]) / 20;
    EXPECT_NEAR(gap_s, 1.8, 0.15);
    EXPECT_LT(rms[onsets[1] - 2], quiet); // the onset may fall inside the window before

    // And the file ends with the sound's release after the stop: not the 5 s in the
    // selector (the stop came before the selector showed, the release is 3 s at most)
    EXPECT_LT(double(rms.size()) / 20, played_s + 3) << "windows: " << rms.size();
    EXPECT_LT(rms.back(), quiet);
}

TEST_F(Smf98playE2e, ClosingTheTerminalDuringAWavLeavesTheWavInPlace) {
    if (platform::midi_sink_find_soundfont().empty()) GTEST_SKIP() << "no soundfont installed";
    write("SONG.MID", song());
    const std::string wav = dir_ + "/out.wav";
    // The shell's hang-up races the program's own: three rounds, so that the race is run
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(wav);
        // Given smf98play started from an interactive shell that leads the terminal's
        // session, playing a song into a WAV
        Options options;
        options.cwd = dir_;
        options.session_leader = true; // the kernel hangs up the shell, which hangs up its jobs
        session_ = std::make_unique<Session>(options);
        Session& s = *session_;
        ASSERT_TRUE(s.start({"bash", "--norc", "--noprofile", "-i"})) << s.error();
        s.send_text("SMF98_MIDI_OUT=wav:" + wav + " " + program + " SONG.MID");
        s.send_keys({"Enter"});
        ASSERT_TRUE(s.wait_for("SONG.MID  playing 0:01")) << s.capture();

        // When the terminal goes away: the session killed, the shell and the program hung up
        s.kill();

        // Then the WAV is finished and put in place, whole, and no temporary file is left
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !std::filesystem::exists(wav) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(std::filesystem::exists(wav));
        EXPECT_EQ(testsupport::file_names(dir_), (std::vector<std::string>{"SONG.MID", "out.wav"}));
        const std::vector<double> rms = wav_windows(read("out.wav"));
        EXPECT_GE(rms.size(), 20u) << "less than the second it played";
    }
}

struct SignalCase {
    int sig;
    const char* name;
};

class Smf98playSignal : public Smf98playE2e, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Smf98playSignal, DuringPlaybackStopsTheMusicAndRestoresTheTerminal) {
    // Given smf98play playing a file into the log
    write("SONG.MID", long_song());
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
    EXPECT_LT(note_ons, long_song_notes);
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
    write("SONG.MID", long_song());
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
    EXPECT_LT(note_ons, long_song_notes);
    EXPECT_EQ(log().size(), n);
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, ALogThatCannotBeWrittenIsReportedAfterTheScreenWithStatus2) {
    // Given a file played into a log that cannot grow, When it is played and the program left
    write("SONG.MID", song());
    Session& s = start(log_sink(), {}, true);
    ASSERT_NO_FATAL_FAILURE(play_a_moment_and_leave("SONG.MID"));

    // Then it ends with status 2, the terminal restored, and says which sink failed and why
    expect_ended_cleanly(2);
    ASSERT_TRUE(s.wait_for("File too large")) << s.capture();
    EXPECT_NE(unwrapped_screen().find("smf98play: SMF98_MIDI_OUT=" + log_sink() + ": can't write " +
                                      dir_ + "/midi.log: File too large"),
              std::string::npos)
        << s.capture();
    // And the log that failed is not left behind
    EXPECT_EQ(testsupport::file_names(dir_), std::vector<std::string>{"SONG.MID"});
}

TEST_F(Smf98playE2e, ALogThatFailsWhilePlayingIsSaidOnTheStatusLineAtOnceAndTheMusicStops) {
    // Given a song playing into a log that cannot grow
    write("SONG.MID", long_song());
    Session& s = start(log_sink(), {"SONG.MID"}, true);

    // Then the status line says why at once, and the music has stopped
    ASSERT_TRUE(s.wait_for("log: File too large")) << s.capture();
    ASSERT_TRUE(s.wait_for("SONG.MID  stopped")) << s.capture();
    EXPECT_NE(row(26).find("log: File too large"), std::string::npos) << s.capture();
    EXPECT_FALSE(s.exited());

    // And a new start stops again at once
    s.send_keys({"s"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(s.wait_for("SONG.MID  stopped")) << s.capture();

    // And at the end the failure is reported on standard error, with status 2
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(2);
    ASSERT_TRUE(s.wait_for("can't write")) << s.capture();
    EXPECT_NE(unwrapped_screen().find("can't write " + dir_ + "/midi.log: File too large"),
              std::string::npos)
        << s.capture();
}

TEST_F(Smf98playE2e, ACutSoundfontIsRefusedBeforeTheScreenWithStatus2) {
    // Given a copy of the Debian soundfont cut after its first megabyte
    const std::string cut = dir_ + "/cut.sf2";
    if (!testsupport::write_cut_copy(testsupport::debian_soundfont, cut, 1 << 20))
        GTEST_SKIP() << "no " << testsupport::debian_soundfont << " (fluid-soundfont-gm)";
    write("SONG.MID", song());

    // When smf98play starts with the synthesizer on it
    Session& s = start("synth:" + cut);

    // Then it ends with status 2 before its screen, saying which soundfont and why
    expect_ended_cleanly(2);
    ASSERT_TRUE(s.wait_for("cut short")) << s.capture();
    const std::string text = unwrapped_screen();
    EXPECT_NE(text.find("smf98play: SMF98_MIDI_OUT=synth:" + cut + ": soundfont " + cut +
                        ": cut short or damaged"),
              std::string::npos)
        << s.capture();
    EXPECT_EQ(text.find("SONG.MID"), std::string::npos) << "the selector was shown";
}

TEST_F(Smf98playE2e, StartsWithoutAnySettingAndPrintsNothingUnderTheScreen) {
    // Given no SMF98_MIDI_OUT at all: the synthesizer where sound can be had, else none
    ::unsetenv("SMF98_MIDI_OUT");
    write("SONG.MID", song());
    Session& s = start("");

    // When a file is chosen, played a little and stopped, and the program left
    ASSERT_NO_FATAL_FAILURE(play_a_moment_and_leave("SONG.MID"));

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
    Session& s = start(Start{.cwd = corpus});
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
                          Case{"--help", "Usage: smf98play [OPTIONS] [FILE... | FOLDER]"}}) {
        // Given no terminal at all (standard input is not one)
        // When the option is given
        int status = -1;
        const std::string text = output_of(program + " " + c.option + " </dev/null 2>&1", &status);
        // Then the answer is printed and the program ends with status 0
        EXPECT_EQ(status, 0) << c.option;
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
}

TEST_F(Smf98playE2e, TheFirstScreenAndTheHelpSayHowTheTimerThreadIsScheduled) {
    // Given what this user may have: SCHED_FIFO where the limit or the privilege allows
    const bool fifo = platform::scheduling_probe_fifo();
    const std::string in_use = fifo ? "SCHED_FIFO" : "normal scheduling";
    const std::string other = fifo ? "normal scheduling" : "SCHED_FIFO";

    // When smf98play starts in a folder with no song, Then the first screen's status line
    // names the scheduling in use, beside the keys
    Session& s = start("log:" + dir_ + "/midi.log");
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    EXPECT_NE(row(26).find("  " + in_use + "  RETURN choose"), std::string::npos) << row(26);
    EXPECT_EQ(row(26).find(other), std::string::npos) << row(26);
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);

    // And --help says the same, and offers no option to keep the processor awake: the
    // output is stamped with its time, and nothing waits for it
    int status = -1;
    const std::string help = output_of(program + " --help </dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("timer thread runs under " + in_use), std::string::npos) << help;
    EXPECT_EQ(help.find("precise"), std::string::npos) << help;
    const std::string refused = output_of(program + " --precise </dev/null 2>&1", &status);
    EXPECT_EQ(status, 2) << refused;
}

TEST_F(Smf98playE2e, OnlyTheFirstScreenNamesTheScheduling) {
    // Given a folder with a song, smf98play started there
    write("SONG.MID", song());
    Session& s = start("log:" + dir_ + "/midi.log");
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();

    // When the song is played and the selector shown again, Then neither line names it
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("SONG.MID  stopped")) << s.capture();
    for (const char* name : {"SCHED_FIFO", "normal scheduling"})
        EXPECT_EQ(row(26).find(name), std::string::npos) << row(26);
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    for (const char* name : {"SCHED_FIFO", "normal scheduling"})
        EXPECT_EQ(row(26).find(name), std::string::npos) << row(26);
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, AFileOnTheCommandLinePlaysAtOnceAndTheStatusLineFollowsIt) {
    // Given a song of four seconds in a sub-folder
    std::filesystem::create_directory(dir_ + "/songs");
    write("songs/SONG.MID", song());

    // When smf98play is started with it
    Session& s = start(log_sink(), {"songs/SONG.MID"});

    // Then it plays at once: the log receives the first message, and the status line
    // shows it playing at a position that advances, at the file's own tempo
    ASSERT_TRUE(wait_log(3)) << s.capture();
    EXPECT_EQ(log().front().byte, 0xC0u);
    ASSERT_TRUE(s.wait_for("SONG.MID  playing 0:0")) << s.capture();
    // (four seconds by the file, as the exact timer plays it; the old machine's ticks of
    // 1,040 us would make it 3.995 s)
    EXPECT_NE(row(26).find("/0:04  tempo 100%  log:"), std::string::npos) << row(26);
    ASSERT_TRUE(s.wait_for("SONG.MID  playing 0:02/0:04")) << s.capture();
    for (int y = 1; y <= 25; ++y)
        EXPECT_EQ(row(y).find("playing"), std::string::npos) << y;

    // At the end of the song: at end, at its length
    ASSERT_TRUE(s.wait_for("SONG.MID  at end 0:04/0:04", 8s)) << s.capture();

    // q goes back to the selector in the file's folder, which the status line names
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    EXPECT_NE(row(26).find("/songs  "), std::string::npos) << row(26);
    EXPECT_NE(row(3).find("SONG.MID"), std::string::npos) << s.capture();
    EXPECT_NE(row(3).find(".."), std::string::npos) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, TheInterfaceIsChosenByOptionNeverByAName) {
    struct Case {
        std::vector<std::string> args;
        bool serial;
    };
    write("r.mid", song());
    const Case cases[] = {
        {{"r.mid"}, false},
        {{"--serial", "r.mid"}, true},
        {{"--board", "r.mid"}, false},
        {{"--serial", "--board", "r.mid"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Given smf98play started with the arguments on a file whose name starts with r
        Session& s = start(log_sink(), c.args);

        // Then the file plays through the interface the options chose, as the status
        // line says
        ASSERT_TRUE(s.wait_for("r.mid  playing")) << s.capture();
        EXPECT_EQ(row(26).find("serial: log:") != std::string::npos, c.serial) << row(26);
        s.send_keys({"q"});
        ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
        s.send_keys({"Escape"});
        expect_ended_cleanly(0);
    }

    // --serial alone: the selector, without the board's "MPU OK"
    Session& s = start(log_sink(), {"--serial"});
    ASSERT_TRUE(s.wait_for("r.mid")) << s.capture();
    EXPECT_EQ(row(1), "");
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("r.mid  stopped")) << s.capture();
    EXPECT_NE(row(26).find("serial: log:"), std::string::npos) << row(26);
    s.send_keys({"q", "Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, ABadFileArgumentIsNamedOnStandardErrorAndNeverOpensTheSelector) {
    struct Case {
        const char* arg;
        const char* message;
    };
    write("TEXT.MID", Bytes{'n', 'o', 't', ' ', 'M', 'I', 'D', 'I', '\n'});
    write("HUGE.MID", Bytes{});
    std::filesystem::resize_file(dir_ + "/HUGE.MID", 64 * 1024 * 1024 + 1); // one byte too many
    write("SONG.MID", song());
    std::filesystem::create_directory(dir_ + "/FOLDER.MID");
    ASSERT_EQ(::mkfifo((dir_ + "/PIPE.MID").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir_ + "/GONE.MID", dir_ + "/LINK.MID");
    const Case cases[] = {
        {"NOPE.MID", "NOPE.MID: can't read: No such file or directory"},
        {"nodir/NOPE.MID", "nodir/NOPE.MID: can't read: No such file or directory"},
        {"TEXT.MID", "TEXT.MID: no MThd header found"},
        {"HUGE.MID", "HUGE.MID: larger than 67108864 bytes"},
        // a folder named like a song
        {"FOLDER.MID", "FOLDER.MID: can't read: Is a directory"},
        {"PIPE.MID", "PIPE.MID: can't read: Not a regular file"},
        {"LINK.MID", "LINK.MID: can't read: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        // Given smf98play started on a terminal on an argument that cannot be played
        Session& s = start(log_sink(), {c.arg});

        // Then it ends with status 1 and the loader's reason on standard error, before
        // any screen: no selector, nothing played
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 1);
        ASSERT_TRUE(s.wait_for(std::string("smf98play: ") + c.message)) << s.capture();
        EXPECT_EQ(s.capture().find("ESC or q"), std::string::npos) << s.capture();
        EXPECT_TRUE(log().empty());
    }

    // In a playlist the others play, and the status is 1 at the end
    write("LONG.MID", long_song());
    {
        Session& s = start(log_sink(), {"NOPE.MID", "LONG.MID"});
        ASSERT_TRUE(s.wait_for("LONG.MID  playing")) << s.capture();
        s.send_keys({"q"});
        ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
        s.send_keys({"q"});
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 1);
        ASSERT_TRUE(s.wait_for("smf98play: NOPE.MID: can't read: No such file or directory"))
            << s.capture();
    }

    // Any other folder opens the selector in it
    std::filesystem::create_directory(dir_ + "/SONGS");
    write("SONGS/INNER.MID", song());
    Session& s = start(log_sink(), {"SONGS"});
    ASSERT_TRUE(s.wait_for("INNER.MID")) << s.capture();
    EXPECT_NE(row(26).find("/SONGS  "), std::string::npos) << row(26);
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, UsageErrorsEndWithStatus2BeforeTheScreenStarts) {
    struct Case {
        const char* args;
        const char* message;
    };
    for (const Case& c :
         {Case{"--bogus", "unknown option --bogus"}, Case{"-x", "unknown option -x"},
          Case{"A.MID /", "/ is a folder: FILEs or one FOLDER"},
          Case{"--reset", "--reset needs gm, gs, xg or none"},
          Case{"--reset=mt32 A.MID", "--reset takes gm, gs, xg or none, not mt32"},
          Case{"--serial=1 A.MID", "--serial takes no value"},
          Case{"--re=gm A.MID", "--re is ambiguous (--render, --reset)"},
          Case{"A.MID --res", "--reset needs gm, gs, xg or none"}}) {
        SCOPED_TRACE(c.args);
        // Given the arguments
        int status = -1;
        const std::string text = output_of(program + " " + c.args + " 2>&1", &status);
        // Then one line says what is wrong, the usage line follows, and the status is 2
        EXPECT_EQ(status, 2);
        EXPECT_EQ(text, std::string("smf98play: ") + c.message + "\nTry 'smf98play --help'.\n");
    }
}

TEST_F(Smf98playE2e, AltKeysFunctionKeysAndUnknownSequencesEndNothing) {
    // Given smf98play showing its selector
    write("SONG.MID", long_song());
    Session& s = start(log_sink());
    ASSERT_TRUE(s.wait_for("SONG.MID")) << s.capture();

    // When Alt-x, Alt-q, Alt-ESC, function keys and sequences no key table knows arrive
    // (PageUp and PageDown are the player's previous and next song)
    const auto press_odd_keys = [&](bool in_selector) {
        s.send_keys(
            {"M-x", "M-q", "M-Escape", "F1", "F12", "Home", "End", "Insert", "C-Up", "S-F5"});
        if (in_selector) s.send_keys({"PageUp", "PageDown"});
        s.send_text("\x1b[99~\x1b[1;2Z\x1bOz\x1b[200~");
        std::this_thread::sleep_for(500ms);
    };
    press_odd_keys(true);

    // Then the program still runs and shows its selector
    EXPECT_FALSE(s.exited()) << s.capture();
    EXPECT_NE(row(26).find("ESC or q end"), std::string::npos) << s.capture();

    // The same in the player while it plays: the music goes on
    s.send_keys({"Home", "Enter"});
    ASSERT_TRUE(s.wait_for("SONG.MID  stopped")) << s.capture();
    s.send_keys({"s"});
    ASSERT_TRUE(wait_log(3)) << s.capture();
    press_odd_keys(false);
    EXPECT_FALSE(s.exited()) << s.capture();
    EXPECT_NE(row(26).find("SONG.MID  playing"), std::string::npos) << s.capture();
    const size_t before = log().size();
    ASSERT_TRUE(wait_log(before + 3)) << s.capture();

    // A lone ESC still leaves the player, and then the program
    s.send_keys({"Escape"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, KeysHeldDownDuringPlaybackAreTakenInTurn) {
    // Given a song playing
    write("SONG.MID", long_song());
    // (the old machine's timer: its tempo keys shorten the tick by one percent a key)
    ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID", {}, {"--timer", "pc98"}));
    Session& s = *session_;

    // When ] is held down (a burst of repeats)
    s.send_text(std::string(120, ']'));

    // Then the tick went 120 steps of one percent shorter, every key taken, and the player
    // still runs and shows its status
    uint32_t tick = 500000 / 480;
    for (int i = 0; i < 120; ++i)
        tick -= tick / 100;
    const std::string percent = std::to_string((200 * (500000 / 480) + tick) / (2 * tick));
    ASSERT_TRUE(s.wait_for("tempo " + percent + "%")) << s.capture();
    ASSERT_TRUE(s.wait_for("tempo=" + std::to_string(tick) + "d")) << s.capture();
    EXPECT_FALSE(s.exited());
    // and a dump key held down with them still dumps, to the song's end
    s.send_text("000");
    ASSERT_TRUE(s.wait_for("ff 2f 00")) << s.capture();
    s.send_keys({"q", "Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, AResizeWhileTheStatusLineChangesLeavesAWholeScreen) {
    // Given a song playing, its status line changing four times a second or more
    write("SONG.MID", long_song());
    ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID"));
    Session& s = *session_;

    // When the window is resized again and again, then back to 80 x 26
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(s.resize(i % 2 ? 100 : 81, i % 2 ? 30 : 26));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(s.resize(80, 26));

    // Then the status line is whole again on row 26 and the program goes on. Waited for
    // on row 26 itself: until the program has drawn the last size, the pane shows the old
    // screen as tmux cut it, or the new one half drawn
    EXPECT_TRUE(s.wait_until([&] { return row(26).rfind("SONG.MID  playing ", 0) == 0; }))
        << s.capture();
    s.send_keys({"q", "Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, AnyTerminalPlaysWithTheStatusLineLastAndTheFirstScreenSaysWhatIsCut) {
    struct Case {
        int cols, rows;
        std::string note; // on the first screen, the row above the status line
    };
    const Case cases[] = {
        {80, 24, "this terminal shows rows 3-25 of the screen; 80 x 26 shows it all"},
        {80, 25, "this terminal shows rows 2-25 of the screen; 80 x 26 shows it all"},
        {80, 26, ""},
        {90, 30, ""},
    };
    write("SONG.MID", long_song());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        // Given a terminal of that size, When smf98play plays a FILE
        ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID", {.cols = c.cols, .rows = c.rows}));
        Session& s = *session_;

        // Then it plays, its status line on the last row, and the first screen says which
        // rows show
        ASSERT_TRUE(wait_log(5)) << s.capture();
        if (!c.note.empty()) {
            EXPECT_TRUE(s.wait_for(c.note)) << s.capture();
        }
        EXPECT_EQ(row(c.rows).rfind("SONG.MID  playing ", 0), 0u) << s.capture();
        EXPECT_EQ(row(c.rows - 1), c.note) << s.capture();
        EXPECT_EQ(s.capture().find("needs a terminal"), std::string::npos) << s.capture();

        // When q leaves the first screen for the selector
        s.send_keys({"q"});

        // Then the selector's line is on the last row, the note gone
        ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
        EXPECT_NE(row(c.rows).find("ESC or q end"), std::string::npos) << s.capture();
        EXPECT_EQ(s.capture().find("this terminal shows"), std::string::npos) << s.capture();
        s.send_keys({"Escape"});
        expect_ended_cleanly(0);
    }
}

TEST_F(Smf98playE2e, OnATerminalThatCutsTheTopTheChannelViewStandsLowerAndShowsWhole) {
    // Given a song playing on 80 x 24, where the screen's rows 1 and 2 do not show
    write("SONG.MID", long_song());
    ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID", {.rows = 24}));
    Session& s = *session_;

    // When v shows the channel view
    s.send_keys({"v"});

    // Then its title, all sixteen channels and its text line show, above the status line
    ASSERT_TRUE(s.wait_for(" 16 Acoustic Grand Piano")) << s.capture();
    EXPECT_EQ(row(1).rfind(" ch instrument", 0), 0u) << s.capture();
    EXPECT_EQ(row(2).rfind("> 1 Acoustic Grand Piano", 0), 0u) << s.capture();
    EXPECT_EQ(row(17).rfind(" 16 Acoustic Grand Piano", 0), 0u) << s.capture();
    EXPECT_EQ(row(18).rfind(" text:", 0), 0u) << s.capture();
    EXPECT_EQ(row(24).rfind("SONG.MID  playing ", 0), 0u) << s.capture();

    // When the terminal grows to show the whole screen, Then the view stands from row 1
    ASSERT_TRUE(s.resize(80, 26));
    EXPECT_TRUE(s.wait_until([&] {
        return row(1).rfind(" ch instrument", 0) == 0 && row(26).rfind("SONG.MID", 0) == 0 &&
               row(19).empty();
    })) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, OnATerminalShorterThanTheChannelViewItsChosenChannelShows) {
    // Given a song playing on 60 x 12, where 11 of the screen's rows show, the first
    // screen's note over the last two of them, and the channel view on (18 rows)
    write("SONG.MID", long_song());
    ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID", {.cols = 60, .rows = 12}));
    Session& s = *session_;
    s.send_keys({"v"});

    // When Up and Down choose channels, Then the chosen one's row shows, clear of the note,
    // the status line last
    struct Step {
        std::vector<std::string> keys;
        std::string chosen;
    };
    const Step steps[] = {
        {{}, "> 1 Acoustic Grand Piano"},
        {{"Up"}, ">16 Acoustic Grand Piano"},
        {{"Up", "Up", "Up", "Up", "Up", "Up"}, ">10 Drums"},
        {{"Up", "Up", "Up", "Up", "Up", "Up", "Up", "Up"}, "> 2 Acoustic Grand Piano"},
        {{"Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down",
          "Down", "Down"},
         ">15 Acoustic Grand Piano"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.chosen);
        s.send_keys(step.keys);
        EXPECT_TRUE(s.wait_until([&] {
            const auto rows = s.rows();
            bool shown = false;
            for (size_t i = 0; i + 3 < rows.size(); ++i)
                shown = shown || rows[i].rfind(step.chosen, 0) == 0;
            return shown && rows.size() == 12 && rows.back().rfind("SONG.MID  playing ", 0) == 0;
        })) << s.capture();
    }
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, OnANarrowTerminalTheChannelViewShowsVolumePanMuteAndSolo) {
    write("SONG.MID", long_song());
    for (const int cols : {80, 60, 40}) {
        SCOPED_TRACE(cols);
        // Given a song playing on a terminal cols wide, the channel view on
        ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID", {.cols = cols}));
        Session& s = *session_;
        s.send_keys({"v"});

        // When channel 1 is muted and soloed
        s.send_keys({"m", "o"});

        // Then its row shows its volume, pan and both marks within the width, the bar and
        // the name shortened as far as they must be
        ASSERT_TRUE(s.wait_for(" 100  64 mute solo")) << s.capture();
        const std::string row2 = row(2);
        EXPECT_EQ(row2.rfind("> 1 Acoustic Gran", 0), 0u) << s.capture();
        EXPECT_EQ(row2.substr(row2.size() - 18), " 100  64 mute solo") << s.capture();
        EXPECT_LE(static_cast<int>(row2.size()), cols) << s.capture();
        EXPECT_EQ(row(1).rfind(" ch instrument", 0), 0u) << s.capture();
        EXPECT_NE(row(1).find(" vol pan"), std::string::npos) << s.capture();
        s.send_keys({"q"});
        ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
        s.send_keys({"Escape"});
        expect_ended_cleanly(0);
    }
}

TEST_F(Smf98playE2e, AtEveryWidthTheKaraokeLineShowsItsLatestWordsUpToTheEdge) {
    // Given a karaoke file of two minutes whose words, " w001" to " w480", come four a
    // second: a line grows by them until it runs full (160 bytes), then a new one begins
    Bytes t{0x00, 0xFF, 0x01, 19};
    for (char c : std::string("@KMIDI KARAOKE FILE"))
        t.push_back(static_cast<unsigned char>(c));
    std::string words;
    for (int i = 1; i <= 480; ++i) {
        char word[8];
        std::snprintf(word, sizeof word, " w%03d", i);
        words += word;
        if (i > 1) t.insert(t.end(), {0x81, 0x70}); // 240 ticks after the word before
        if (i == 1) t.push_back(0x00);
        t.insert(t.end(), {0xFF, 0x01, 5});
        t.insert(t.end(), word, word + 5);
    }
    t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
    write("KARAOKE.MID", smf0(t, 480));
    ASSERT_NO_FATAL_FAILURE(start_playing("KARAOKE.MID"));
    Session& s = *session_;
    s.send_keys({"v"});
    ASSERT_TRUE(s.wait_for(" text: ")) << s.capture();

    struct Case {
        int cols;
        size_t shown; // columns of the line after " text: "
    };
    // (the screen's 80 columns are all the view has, on a wider terminal too)
    for (const Case c : {Case{80, 72}, Case{60, 53}, Case{40, 33}, Case{100, 72}}) {
        SCOPED_TRACE(c.cols);
        // When the terminal takes the width
        ASSERT_TRUE(s.resize(c.cols, 26));

        // Then the text line shows as much of the line as fits up to the edge, ending with
        // the latest word (the words come in order, so what shows is a piece of them)
        EXPECT_TRUE(s.wait_until([&] {
            const auto rows = s.rows();
            if (rows.size() != 26 || rows[17].rfind(" text: ", 0) != 0) return false;
            const std::string shown = rows[17].substr(7);
            const size_t at = words.find(shown);
            return shown.size() == c.shown && at != std::string::npos &&
                   (at + shown.size() == words.size() || words[at + shown.size()] == ' ');
        })) << s.capture();
    }
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, OnAShortTerminalTheSelectorShowsTheRowOfItsHighlight) {
    // Given a folder of 24 songs (grid rows 3 to 8) on a terminal of 12 rows, which shows
    // only the screen's last 11 rows (15 to 25) unless a row must show
    for (int i = 0; i < 24; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "A%02d.MID", i);
        write(name, song());
    }
    Session& s = start(Start{.sink = "none", .rows = 12});

    // When the selector shows, Then the screen's rows from the top show, the highlight's
    // among them, the status line last
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    ASSERT_TRUE(s.wait_for("A03.MID")) << s.capture();
    EXPECT_NE(row(3).find("A00.MID"), std::string::npos) << s.capture();
    EXPECT_NE(row(8).find("A20.MID"), std::string::npos) << s.capture();
    EXPECT_EQ(row(12).rfind("A00.MID  ", 0), 0u) << s.capture();

    // When the highlight moves down to the last row of songs, Then that row still shows
    for (int i = 0; i < 5; ++i)
        s.send_keys({"Down"});
    ASSERT_TRUE(s.wait_for("A20.MID  ")) << s.capture();
    EXPECT_NE(row(8).find("A20.MID"), std::string::npos) << s.capture();
    // When it is chosen, Then the player cuts the screen from the top again (the grid left
    // on the screen's rows does not show), and back in the selector the highlight shows
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("A20.MID  stopped")) << s.capture();
    EXPECT_TRUE(s.wait_gone("A21.MID")) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    ASSERT_TRUE(s.wait_for("A21.MID")) << s.capture();
    EXPECT_NE(row(8).find("A20.MID"), std::string::npos) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, OnANarrowTerminalTheSelectorShowsTheColumnOfItsHighlight) {
    // Given a folder of eight songs, four a row in the grid (the fourth column at the
    // screen's columns 58 to 73), on a terminal of 40 columns
    for (int i = 1; i <= 8; ++i)
        write("S0" + std::to_string(i) + ".MID", song());
    Session& s = start(Start{.sink = "none", .cols = 40, .rows = 14});
    ASSERT_TRUE(s.wait_for("S01.MID  ")) << s.capture();

    struct Step {
        std::vector<std::string> keys;
        std::string highlighted; // on the status line, and in a row of the grid above it
        std::string columns;     // what the first screen says of the columns shown
    };
    const Step steps[] = {
        {{}, "S01.MID", "1-40 of the screen"},
        {{"Right", "Right", "Right"}, "S04.MID", "34-73 of the screen"},
        {{"Down"}, "S08.MID", "34-73 of the screen"},
        {{"Left", "Left", "Left"}, "S05.MID", "1-40 of the screen"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.highlighted);
        // When the highlight moves there
        s.send_keys(step.keys);
        // Then the grid's columns shown move so that it shows, whole
        EXPECT_TRUE(s.wait_until([&] {
            const auto rows = s.rows();
            if (rows.size() != 14 || rows.back().rfind(step.highlighted + "  ", 0) != 0)
                return false;
            bool shown = false;
            for (size_t i = 0; i + 1 < rows.size(); ++i)
                shown = shown || rows[i].find(step.highlighted) != std::string::npos;
            return shown && unwrapped_screen().find(step.columns) != std::string::npos;
        })) << s.capture();
    }
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, ARowOneMessageShowsFromItsStartWhileTheColumnsShownFollowTheHighlight) {
    // Given a folder of twenty songs (grid rows 3 to 8, four a row), the last of them no
    // MIDI file, at the fourth column (the screen's columns 58 to 73) of grid row 7
    for (int i = 1; i <= 20; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "S%02d.MID", i);
        write(name, i == 20 ? Bytes{'n', 'o', 't', ' ', 'M', 'I', 'D', 'I', '\n'} : song());
    }
    struct Case {
        int cols, rows;
        int message_row; // where the loader's message shows
    };
    const Case cases[] = {
        {40, 26, 1}, // row 1 shows, its columns 34-73 beside the highlight's
        {60, 26, 1}, // columns 14-73
        {40, 7, 6},  // row 1 is cut off: above the status line, for a few seconds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        Session& s = start(Start{.sink = "none", .cols = c.cols, .rows = c.rows});
        ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();

        // When the highlight moves to it and it is chosen
        s.send_keys({"Right", "Right", "Right", "Down", "Down", "Down", "Down"});
        ASSERT_TRUE(s.wait_for("S20.MID  ")) << s.capture();
        s.send_keys({"Enter"});

        // Then the loader's message shows from its start, and the grid's columns shown
        // still hold the highlight, which the selector keeps on the file
        EXPECT_TRUE(s.wait_until([&] {
            const auto rows = s.rows();
            if (static_cast<int>(rows.size()) != c.rows ||
                rows[c.message_row - 1].rfind("can't find MThd", 0) != 0 ||
                rows.back().rfind("S20.MID  ", 0) != 0)
                return false;
            for (int i = 0; i + 1 < c.rows; ++i)
                if (i != c.message_row - 1 && rows[i].find("S20.MID") != std::string::npos)
                    return true;
            return false;
        })) << s.capture();
        s.send_keys({"Escape"});
        expect_ended_cleanly(0);
    }
}

TEST_F(Smf98playE2e, WithoutSoundOnTheSmallestFullTerminalTheHintStandsAboveTheStatusLine) {
    // Given no output set and a soundfont setting that names a missing file, on 80 x 26
    ::unsetenv("SMF98_MIDI_OUT");
    write("SONG.MID", long_song());

    // When the first screen shows, Then the player's line is on row 26 and the hint why
    // nothing sounds on the two rows above it
    ASSERT_NO_FATAL_FAILURE(
        start_playing("SONG.MID", {.sink = "", .env = {{"SMF98_SOUNDFONT", dir_ + "/gone.sf2"}}}));
    Session& s = *session_;
    EXPECT_EQ(row(26).rfind("SONG.MID  playing ", 0), 0u) << s.capture();
    EXPECT_EQ(row(24).rfind("no sound: soundfont gone.sf2: No such file or directory;", 0), 0u)
        << s.capture();
    EXPECT_EQ(row(25), "a .sf2 file") << s.capture();

    // and still, a few seconds on, the status line has not given way to it
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(row(26).rfind("SONG.MID  playing ", 0), 0u) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, AResizeWhilePlayingDrawsTheScreenForTheNewSize) {
    // Given a song playing on 80 x 26
    write("SONG.MID", long_song());
    ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID"));
    Session& s = *session_;

    struct Size {
        int cols, rows;
    };
    for (const Size size : {Size{80, 24}, Size{60, 12}, Size{120, 40}, Size{80, 26}}) {
        SCOPED_TRACE(std::to_string(size.cols) + " x " + std::to_string(size.rows));
        // When the window takes another size
        ASSERT_TRUE(s.resize(size.cols, size.rows));

        // Then the status line comes on its new last row, the music going on
        EXPECT_TRUE(s.wait_until([&] {
            const auto rows = s.rows();
            return static_cast<int>(rows.size()) == size.rows &&
                   rows.back().rfind("SONG.MID  playing ", 0) == 0;
        })) << s.capture();
    }
    const size_t before = log().size();
    EXPECT_TRUE(wait_log(before + 3)) << "the music stopped";
    s.send_keys({"q", "Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, AtEveryWidthTheStatusLineIsTheLastRowAloneWithThePlayedTime) {
    // Given a song of two minutes playing on 80 x 26
    write("SONG.MID", long_song());
    ASSERT_NO_FATAL_FAILURE(start_playing("SONG.MID"));
    Session& s = *session_;

    struct Case {
        int cols, rows;
        std::string starts; // how the last row begins
    };
    const Case cases[] = {
        {80, 24, "SONG.MID  playing 0:"},
        {60, 20, "SONG.MID  playing 0:"},
        {40, 12, "SONG.MID  playing 0:"},
        {20, 8, "SONG.MID 0:"},
        {10, 6, "0:"},
        {80, 26, "SONG.MID  playing 0:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + " x " + std::to_string(c.rows));
        // When the window takes that size while the song plays
        ASSERT_TRUE(s.resize(c.cols, c.rows));

        // Then the status line is laid out for the width: the last row begins with it and
        // holds the played time and the song's length, and no other row holds any of it
        // (a line laid out for 80 columns would wrap onto the rows above). The played time
        // seen at the resize must have moved on, so that what is checked is the program's
        // drawing for the new size, not the old screen as tmux cuts it.
        const std::string screen_then = s.capture();
        const size_t time_at = screen_then.find("/2:00");
        const std::string time_then =
            time_at == std::string::npos || time_at < 4 ? "" : screen_then.substr(time_at - 4, 9);
        std::vector<std::string> rows;
        EXPECT_TRUE(s.wait_until([&] {
            rows = s.rows();
            bool laid_out = static_cast<int>(rows.size()) == c.rows &&
                            rows.back().rfind(c.starts, 0) == 0 &&
                            rows.back().find("/2:00") != std::string::npos &&
                            (time_then.empty() || rows.back().find(time_then) == std::string::npos);
            for (size_t i = 0; laid_out && i + 1 < rows.size(); ++i)
                laid_out = rows[i].find("/2:00") == std::string::npos &&
                           rows[i].find("none") == std::string::npos &&
                           rows[i].find("q back") == std::string::npos;
            return laid_out;
        })) << s.capture();
        // (in characters: the destination may be shortened with an ellipsis)
        const std::string last = rows.empty() ? "" : rows.back();
        EXPECT_LE(
            std::count_if(last.begin(), last.end(),
                          [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }),
            c.cols)
            << last;
    }

    // When the song is left for the selector on 40 columns, Then its line is the last row
    // alone too, with the entry and the keys that end
    ASSERT_TRUE(s.resize(40, 12));
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    const auto rows = s.rows();
    ASSERT_EQ(rows.size(), 12u) << s.capture();
    EXPECT_EQ(rows.back().rfind("SONG.MID  ", 0), 0u) << s.capture();
    EXPECT_NE(rows.back().find("ESC or q end"), std::string::npos) << s.capture();
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, EveryFileOfABigFolderAndItsParentCanBeReached) {
    // Given a folder of 121 songs: with "." and ".." 123 entries, 31 rows of four
    std::filesystem::create_directory(dir_ + "/big");
    for (int i = 0; i < 121; ++i)
        write("big/S" + std::to_string(1000 + i) + ".MID", song());
    const std::string above = "\u25B2", below = "\u25BC";

    // When smf98play opens the selector there
    Session& s = start(log_sink(), {"big"});
    ASSERT_TRUE(s.wait_for(below)) << s.capture();

    // Then twenty rows show, the bottom line marked: more entries lie below
    EXPECT_EQ(row(2).find(above), std::string::npos) << s.capture();
    EXPECT_NE(row(24).find(below), std::string::npos) << s.capture();
    EXPECT_NE(row(22).find(".MID"), std::string::npos) << s.capture();
    EXPECT_EQ(row(23), "");

    // End: the last row comes into view, with the last file, "." and ".."; the marks
    // say that entries lie above and none below
    s.send_keys({"End"});
    ASSERT_TRUE(s.wait_for(above)) << s.capture();
    EXPECT_EQ(row(24).find(below), std::string::npos) << s.capture();
    const std::string last_row = row(22);
    ASSERT_EQ(last_row.size(), 9u + 48u) << s.capture();
    EXPECT_EQ(last_row.substr(9 + 16, 32),
              std::string(15, ' ') + "." + std::string(14, ' ') + "..");
    const std::string last_file = last_row.substr(9 + 16 - 9, 9); // SNNNN.MID, right-aligned

    // Left twice reaches the last file, which RETURN plays
    s.send_keys({"Left", "Left", "Enter"});
    ASSERT_TRUE(s.wait_for(last_file + "  stopped")) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    // The highlight is back on it, the last row still in view; Home goes to the first
    EXPECT_EQ(row(26).rfind(last_file + "  ", 0), 0u) << row(26);
    EXPECT_NE(row(2).find(above), std::string::npos) << s.capture();
    s.send_keys({"Home"});
    ASSERT_TRUE(s.wait_gone(above)) << s.capture();

    // PageDown and PageUp move 20 rows; Down from row 10 reaches "..", 20 rows further
    s.send_keys({"PageDown", "PageUp"});
    ASSERT_TRUE(s.wait_for(below)) << s.capture();
    s.send_keys({"Right", "Right"}); // entry 2: the third column, where ".." stands
    for (int i = 0; i < 30; ++i)
        s.send_keys({"Down"});
    ASSERT_TRUE(s.wait_for(above)) << s.capture();
    s.send_keys({"Enter"});

    // and RETURN on it lists the parent folder, with big in it
    ASSERT_TRUE(s.wait_for(" big")) << s.capture();
    ASSERT_TRUE(s.wait_gone(above)) << s.capture();
    EXPECT_NE(row(26).find("  " + dir_ + "  "), std::string::npos) << row(26);
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, WhenTheDefaultFallsSilentTheFirstScreenSaysWhyAndWhatToSet) {
    // Given no SMF98_MIDI_OUT and a soundfont setting that names a missing file
    ::unsetenv("SMF98_MIDI_OUT");
    write("SONG.MID", song());
    const std::string why =
        "no sound: soundfont gone.sf2: No such file or directory; set SMF98_SOUNDFONT to a .sf2 "
        "file";
    ASSERT_GT(why.size(), 80u);
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "FILE" : "selector");
        // (the status takes the rows below the 25 that it needs)
        Session& s =
            start(Start{.sink = "", .rows = 28, .env = {{"SMF98_SOUNDFONT", dir_ + "/gone.sf2"}}},
                  with_file ? std::vector<std::string>{"SONG.MID"} : std::vector<std::string>{});

        // When the first screen shows, Then the status says whole why nothing sounds and
        // what to set, going on in row 27 after its last word that fits; with a FILE the
        // player's line follows it
        ASSERT_TRUE(s.wait_for("no sound: ")) << s.capture();
        if (with_file) {
            ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();
        }
        EXPECT_EQ(row(26) + " " + row(27), why) << s.capture();
        EXPECT_EQ(row(27), "a .sf2 file") << "broken after a word";
        if (with_file) {
            EXPECT_EQ(row(28).rfind("SONG.MID  playing", 0), 0u) << row(28);
            s.send_keys({"q"});
        } else {
            s.send_keys({"Enter"});
            ASSERT_TRUE(s.wait_for("SONG.MID  stopped")) << s.capture();
            EXPECT_NE(row(28).find("  none  "), std::string::npos) << row(28); // the last row
            EXPECT_EQ(s.capture().find("no sound"), std::string::npos) << s.capture();
            s.send_keys({"q"});
        }

        // and once only: the selector after it shows its folder and keys
        ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
        EXPECT_EQ(s.capture().find("no sound"), std::string::npos) << s.capture();
        s.send_keys({"Escape"});
        expect_ended_cleanly(0);
    }
}

TEST_F(Smf98playE2e, EntriesThatVanishWhileShownAreReportedAndTheListingRenewed) {
    // Given a folder of two songs and a sub-folder, shown in the selector
    write("A.MID", song());
    write("B.MID", song());
    std::filesystem::create_directory(dir_ + "/SUB");
    Session& s = start(log_sink());
    ASSERT_TRUE(s.wait_for("SUB")) << s.capture();

    // When B.MID is removed and then chosen
    std::filesystem::remove(dir_ + "/B.MID");
    std::filesystem::remove(dir_ + "/SUB");
    s.send_keys({"Right", "Enter"});

    // Then row 1 says it cannot be found, and the selector lists what is there now
    ASSERT_TRUE(s.wait_for("B.MID can't find")) << s.capture();
    ASSERT_TRUE(s.wait_gone("SUB")) << s.capture();
    EXPECT_NE(row(3).find("A.MID"), std::string::npos) << s.capture();
    EXPECT_EQ(row(3).find("B.MID"), std::string::npos) << s.capture();

    // A new file appears at the next listing; one that vanished plays nothing
    write("C.MID", song());
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("A.MID  stopped")) << s.capture();
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("C.MID")) << s.capture();
    EXPECT_TRUE(log().empty());
    s.send_keys({"Escape"});
    expect_ended_cleanly(0);
}

TEST_F(Smf98playE2e, WithoutATerminalItSaysWhatItNeedsAndEndsWithStatus1) {
    for (const char* redirect : {"</dev/null", ">/dev/null"}) {
        SCOPED_TRACE(redirect);
        // Given standard input or output that is no terminal, and no FILE (FILEs then play
        // without the screen)
        int status = -1;
        const std::string err = dir_ + "/err.txt";
        output_of("SMF98_MIDI_OUT=none " + program + " " + redirect + " 2>" + err, &status);
        // Then one line says what it needs, and the status is 1
        EXPECT_EQ(status, 1);
        EXPECT_EQ(testsupport::read_file(err),
                  "smf98play: needs a terminal: standard input and output must be a terminal\n");
    }
}

} // namespace
