// smf98play's transport end to end, in tmux with the MIDI going to the log sink: pause,
// the playlist and next/previous, the channel view with mute, the reset before a song,
// and Ctrl-Z under a job-control shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/midi_log.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::operator+;
using tmux_test::Options;
using tmux_test::Session;

const std::string program = SMF98_BINARY_DIR "/smf98play";

// A song of `notes` notes on the channel, a quarter note each (division 480, default
// tempo: 0.5 s) sounding half of it, the program first, the pedal down when asked.
Bytes song(int notes, uint8_t program, uint8_t channel = 0, bool pedal = false) {
    Bytes t{0x00, static_cast<uint8_t>(0xC0 | channel), program};
    if (pedal) t = t + Bytes{0x00, static_cast<uint8_t>(0xB0 | channel), 0x40, 0x7F};
    for (int i = 0; i < notes; ++i) {
        const auto key = static_cast<uint8_t>(60 + i % 12);
        t = t + Bytes{0x00,
                      static_cast<uint8_t>(0x90 | channel),
                      key,
                      0x64,
                      0x81,
                      0x70,
                      static_cast<uint8_t>(0x80 | channel),
                      key,
                      0x00,
                      0x81,
                      0x70,
                      static_cast<uint8_t>(0xB0 | channel),
                      0x0A,
                      static_cast<uint8_t>(i & 0x7F)};
    }
    return testsupport::smf0(t + testsupport::end_of_track(), 480);
}

// A song of `notes` notes on channel 1 that always has one sounding: each a quarter note
// (0.5 s) long, its note-off, a pan and the next note-on at the same tick.
Bytes legato_song(int notes, uint8_t program) {
    Bytes t{0x00, 0xC0, program};
    for (int i = 0; i < notes; ++i) {
        const auto key = static_cast<uint8_t>(60 + i % 12);
        t = t + Bytes{0x00,
                      0x90,
                      key,
                      0x64,
                      0x83,
                      0x60,
                      0x80,
                      key,
                      0x00,
                      0x00,
                      0xB0,
                      0x0A,
                      static_cast<uint8_t>(i & 0x7F)};
    }
    return testsupport::smf0(t + testsupport::end_of_track(), 480);
}

// Channel messages as the file holds them, each with its status byte (the player sends
// them so).
Bytes messages_of(const Bytes& file) {
    Bytes out;
    size_t i = 22; // one MThd chunk, one MTrk head
    uint8_t running = 0;
    while (i < file.size()) {
        while (file[i] & 0x80)
            ++i;
        ++i; // the delta time
        if (file[i] == 0xFF) break;
        if (file[i] & 0x80) running = file[i++];
        const size_t n = (running & 0xF0) == 0xC0 || (running & 0xF0) == 0xD0 ? 1 : 2;
        out.push_back(running);
        out.insert(out.end(), file.begin() + i, file.begin() + i + n);
        i += n;
    }
    return out;
}

// The song's messages as a log shows them around a pause that came after `before` of its
// bytes had been sent (the log then held `before` bytes of the song and the pause's
// note-offs, `paused` in all): those bytes, a note-off (velocity 0) for each note sounding
// there, then the rest of the song. Empty when no message boundary of the song fits.
struct PausedSong {
    size_t before = 0;
    size_t note_offs = 0;
    Bytes bytes;
};
PausedSong paused_song(const Bytes& straight, size_t paused) {
    std::map<std::pair<int, int>, bool> sounding; // (channel, key): sounding
    size_t k = 0;
    for (;;) {
        std::vector<std::pair<int, int>> keys;
        for (const auto& [note, on] : sounding)
            if (on) keys.push_back(note);
        if (k + 3 * keys.size() == paused) {
            PausedSong out{k, keys.size(), Bytes(straight.begin(), straight.begin() + k)};
            for (const auto& [channel, key] : keys)
                out.bytes = out.bytes + Bytes{static_cast<uint8_t>(0x80 | channel),
                                              static_cast<uint8_t>(key), 0x00};
            out.bytes.insert(out.bytes.end(), straight.begin() + k, straight.end());
            return out;
        }
        if (k >= straight.size() || k > paused) return {};
        const uint8_t status = straight[k];
        const size_t length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
        if ((status & 0xE0) == 0x80 && k + 2 < straight.size())
            sounding[{status & 0x0F, straight[k + 1]}] =
                (status & 0xF0) == 0x90 && straight[k + 2] != 0;
        k += length;
    }
}

using testsupport::LogByte;

class TransportE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_TMUX();
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "smf98play was not built";
        ASSERT_TRUE(temp_.made());
    }

    void write(const std::string& name, const Bytes& bytes) {
        testsupport::write_bytes(temp_.file(name), bytes);
    }

    Session& start(const std::vector<std::string>& argv) {
        Options options;
        options.cwd = dir_;
        options.env.push_back({"PS1", "ready> "});
        options.env.push_back({"SMF98_MIDI_OUT", "log:" + dir_ + "/midi.log"});
        session_ = std::make_unique<Session>(options);
        EXPECT_TRUE(session_->start(argv)) << session_->error();
        return *session_;
    }

    Session& play(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return start(argv);
    }

    std::vector<LogByte> log() const { return testsupport::read_midi_log(dir_ + "/midi.log"); }

    Bytes log_bytes() const {
        Bytes out;
        for (const LogByte& b : log())
            out.push_back(static_cast<unsigned char>(b.byte));
        return out;
    }

    // Waits until the log holds at least n bytes.
    bool wait_log(size_t n, std::chrono::milliseconds timeout = 10s) const {
        return testsupport::wait_midi_log(dir_ + "/midi.log", n, timeout);
    }

    // Waits until the log has not grown for the given time; its size then.
    size_t wait_log_still(std::chrono::milliseconds still) const {
        return testsupport::wait_midi_log_still(dir_ + "/midi.log", still);
    }

    // Waits until the log holds n program changes on channel 1; the programs so far.
    Bytes wait_programs(size_t n, std::chrono::milliseconds timeout = 10s) const {
        Bytes programs;
        for (auto end = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
            programs.clear();
            const Bytes got = log_bytes();
            for (size_t i = 0; i + 1 < got.size(); ++i) {
                if (got[i] == 0xC0) programs.push_back(got[i + 1]);
            }
            if (programs.size() >= n) break;
        }
        return programs;
    }

    std::string row(int y) const {
        const auto rows = session_->rows();
        return y <= static_cast<int>(rows.size()) ? rows[y - 1] : "";
    }

    // q back to the selector, ESC out of it: the program ends well.
    void leave() {
        session_->send_keys({"q"});
        ASSERT_TRUE(session_->wait_for("ESC or q end")) << session_->capture();
        session_->send_keys({"Escape"});
        ASSERT_TRUE(session_->wait_exit()) << session_->capture();
        EXPECT_EQ(session_->exit_status(), 0);
    }

    testsupport::TempDir temp_{"smf98play-transport"};
    const std::string dir_{temp_.path()};
    std::unique_ptr<Session> session_;
};

TEST_F(TransportE2e, PauseStopsTheBytesAndResumeGoesOnWithTheNextByteDue) {
    // Given a song of a minute that always has a note sounding, playing
    const Bytes file = legato_song(120, 5);
    write("SONG.MID", file);
    Session& s = play({"SONG.MID"});
    ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();
    ASSERT_TRUE(wait_log(20)) << s.capture();

    // When Space pauses it
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for("SONG.MID  paused")) << s.capture();
    const size_t paused = wait_log_still(600ms);
    std::this_thread::sleep_for(700ms);

    // Then nothing more comes while it is paused
    EXPECT_EQ(log().size(), paused);

    // When Space resumes it
    s.send_keys({"Space"});
    ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();
    ASSERT_TRUE(wait_log(paused + 12)) << s.capture();

    // (the log around the pause, for a failure: deadline, byte, hand-over lateness)
    const std::vector<LogByte> times = log();
    std::string around;
    for (size_t k = paused > 8 ? paused - 8 : 0; k < times.size() && k < paused + 8; ++k)
        around += "\n  " + std::to_string(k) + ": " + std::to_string(times[k].time_us) + " " +
                  std::to_string(times[k].byte) + " " + std::to_string(times[k].late_us);
    // Then the bytes are the song's in order, with only the pause's note-off of the note
    // sounding then put in where the log stood still
    const PausedSong expected = paused_song(messages_of(file), paused);
    ASSERT_FALSE(expected.bytes.empty())
        << "the log before the pause is not the song's start and its note-offs" << around;
    EXPECT_EQ(expected.note_offs, 1u) << "the pause lets the sounding note go" << around;
    Bytes got;
    for (const LogByte& b : times)
        got.push_back(static_cast<uint8_t>(b.byte));
    ASSERT_LE(got.size(), expected.bytes.size()) << around;
    size_t p = 0;
    while (p < got.size() && got[p] == expected.bytes[p])
        ++p;
    EXPECT_EQ(p, got.size()) << "the bytes leave the song's order at " << p << around;
    // and the pause lasted in time: the next byte came well after the last before it
    ASSERT_GT(times.size(), paused);
    EXPECT_GE(static_cast<int64_t>(times[paused].time_us) -
                  static_cast<int64_t>(times[paused - 1].time_us),
              1'000'000)
        << around;
    leave();
}

TEST_F(TransportE2e, APlaylistAdvancesAtASongsEndAndTheKeysMoveThroughIt) {
    // Given three songs on the command line, the first of them short
    write("A.MID", song(1, 1));
    write("B.MID", song(120, 2));
    write("C.MID", song(120, 3));
    Session& s = play({"A.MID", "B.MID", "C.MID"});

    // When the first has ended, the second plays; > goes on, < back, PageDown on again
    // (each key once the song before it has begun to sound)
    ASSERT_TRUE(s.wait_for("A.MID  1/3  playing")) << s.capture();
    ASSERT_TRUE(s.wait_for("B.MID  2/3  playing")) << s.capture();
    ASSERT_EQ(wait_programs(2).size(), 2u) << s.capture();
    s.send_keys({">"});
    ASSERT_TRUE(s.wait_for("C.MID  3/3  playing")) << s.capture();
    ASSERT_EQ(wait_programs(3).size(), 3u) << s.capture();
    s.send_keys({"<"});
    ASSERT_TRUE(s.wait_for("B.MID  2/3  playing")) << s.capture();
    ASSERT_EQ(wait_programs(4).size(), 4u) << s.capture();
    s.send_keys({"l"});
    ASSERT_TRUE(s.wait_for("B.MID  2/3  loop  playing")) << s.capture();
    s.send_keys({"NPage"});
    ASSERT_TRUE(s.wait_for("C.MID  3/3  loop  playing")) << s.capture();

    // Then the programs of the songs came in that order
    EXPECT_EQ(wait_programs(5), (Bytes{1, 2, 3, 2, 3}));
    leave();
}

TEST_F(TransportE2e, AfterAPlaylistTheSelectorIsCleanAndHighlightsTheSongPlayedLast) {
    // Given a folder of three songs, the second and third of them a playlist
    write("A.MID", song(120, 1));
    write("B.MID", song(120, 2));
    write("C.MID", song(120, 3));
    for (const bool view : {false, true}) {
        SCOPED_TRACE(view ? "with the channel view, then >" : "q at once");
        Session& s = play({"B.MID", "C.MID"});
        ASSERT_TRUE(s.wait_for("B.MID  1/2  playing")) << s.capture();
        std::string played = "B.MID";
        if (view) {
            // When the channel view is on and > goes on to the next song
            s.send_keys({"v"});
            ASSERT_TRUE(s.wait_for("Electric Grand Piano")) << s.capture();
            s.send_keys({">"});
            ASSERT_TRUE(s.wait_for("C.MID  2/2  playing")) << s.capture();
            ASSERT_TRUE(s.wait_for("Honky-tonk Piano")) << s.capture();
            played = "C.MID";
        }
        // When q leaves the player
        s.send_keys({"q"});
        ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();

        // Then the selector's highlight (named on its line) is on the song played last, and
        // no row of the channel view is left standing around the grid
        EXPECT_EQ(row(26).rfind(played + "  ", 0), 0u) << s.capture();
        const std::string screen = s.capture();
        EXPECT_EQ(screen.find("instrument"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Piano"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("text:"), std::string::npos) << screen;
        s.send_keys({"Escape"});
        ASSERT_TRUE(s.wait_exit()) << s.capture();
        EXPECT_EQ(s.exit_status(), 0);
    }
}

TEST_F(TransportE2e, WithoutFilesTheKeysMoveThroughTheFoldersSongs) {
    // Given a folder of two songs and the first one chosen in the selector
    write("A.MID", song(120, 1));
    write("B.MID", song(120, 2));
    Session& s = play({});
    ASSERT_TRUE(s.wait_for("A.MID")) << s.capture();
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("A.MID  stopped")) << s.capture();

    // When > and < are pressed
    s.send_keys({">"});
    ASSERT_TRUE(s.wait_for("B.MID  playing")) << s.capture();
    s.send_keys({"<"});

    // Then the folder's songs play in the selector's order
    ASSERT_TRUE(s.wait_for("A.MID  playing")) << s.capture();
    s.send_keys({"<"}); // none before the first: the selector
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
}

TEST_F(TransportE2e, TheViewShowsTheInstrumentsAndAMutedChannelSendsNoNoteOn) {
    // Given a song on channels 1, 2 and 10 with programs 5, 40 and 0, and a lyric
    Bytes t{0x00, 0xC0, 0x05, 0x00, 0xC1, 0x28, 0x00, 0xC9, 0x00,
            0x00, 0xFF, 0x05, 0x05, 'h',  'e',  'l',  'l',  'o'};
    for (int i = 0; i < 200; ++i) {
        const auto key = static_cast<uint8_t>(60 + i % 12);
        t = t + Bytes{0x00, 0x90, key,  0x50, 0x00, 0x91,
                      key,  0x51, 0x00, 0x99, 0x24, 0x52,
                      0x81, 0x70, 0x80, key,  0x00, 0x00,
                      0x81, key,  0x00, 0x00, 0x89, 0x24,
                      0x00, 0x81, 0x70, 0xB1, 0x07, static_cast<uint8_t>(i & 0x7F)};
    }
    write("SONG.MID", testsupport::smf0(t + testsupport::end_of_track(), 480));
    Session& s = play({"SONG.MID"});
    ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();

    // When v shows the view
    s.send_keys({"v"});

    // Then each channel's row names its instrument, channel 10 the drums, and the lyric
    ASSERT_TRUE(s.wait_for("Electric Piano 2")) << s.capture();
    ASSERT_TRUE(s.wait_for("text: hello")) << s.capture();
    EXPECT_NE(row(2).find(" 1 Electric Piano 2"), std::string::npos) << s.capture();
    EXPECT_NE(row(3).find(" 2 Violin"), std::string::npos) << s.capture();
    EXPECT_NE(row(11).find("10 Drums"), std::string::npos) << s.capture();

    // and, with no key pressed, the bar of channel 1 follows its notes going on and off
    bool seen_on = false, seen_off = false;
    for (auto end = std::chrono::steady_clock::now() + 5s;
         !(seen_on && seen_off) && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
        const bool on = row(2).find('#') != std::string::npos;
        seen_on = seen_on || on;
        seen_off = seen_off || !on;
    }
    EXPECT_TRUE(seen_on && seen_off) << s.capture();

    // When channel 2 is chosen and muted
    s.send_keys({"Down", "m"});
    ASSERT_TRUE(s.wait_for("Violin")) << s.capture();
    for (auto end = std::chrono::steady_clock::now() + 5s;
         row(3).find("mute") == std::string::npos && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(row(3).find("mute"), std::string::npos) << s.capture();
    // (the log writes each byte a short while after its time: what it holds a while after
    // the mute showed was all sent before the mute)
    std::this_thread::sleep_for(300ms);
    const size_t muted_at = log().size();
    ASSERT_TRUE(wait_log(muted_at + 60)) << s.capture();

    // Then channel 2 sends no note-on from then on, its controllers and the others' notes go
    const Bytes got = log_bytes();
    int ch1_on = 0, ch2_on = 0, ch2_cc = 0;
    for (size_t i = muted_at; i + 2 < got.size(); ++i) {
        if (got[i] == 0x90 && got[i + 2] != 0) ++ch1_on;
        if (got[i] == 0x91 && got[i + 2] != 0) ++ch2_on;
        if (got[i] == 0xB1) ++ch2_cc;
    }
    EXPECT_EQ(ch2_on, 0);
    EXPECT_GT(ch1_on, 0);
    EXPECT_GT(ch2_cc, 0);

    // And a dump key leaves the view
    s.send_keys({"@"});
    ASSERT_TRUE(s.wait_for("**** Header list ****")) << s.capture();
    EXPECT_EQ(s.capture().find("Electric Piano 2"), std::string::npos);
    leave();
}

TEST_F(TransportE2e, TheViewShowsALyricAsItWasWrittenAndNoTrackName) {
    struct Case {
        std::string lyric; // the FF 05 event's bytes
        std::string shown; // on the terminal, in UTF-8
    };
    const Case cases[] = {
        {"Caf\xE9 cr\xE8me", "text: Caf\u00E9 cr\u00E8me"},                     // Latin-1
        {"w\xC3\xB6rld", "text: w\u00F6rld"},                                   // UTF-8
        {"\x82\xB1\x82\xF1\x82\xC9\x82\xBF", "text: \u3053\u3093\u306B\u3061"}, // Shift-JIS
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Given a song whose lyric comes first, a track name after it, then a minute of notes
        Bytes t{0x00, 0xFF, 0x05, static_cast<uint8_t>(c.lyric.size())};
        t.insert(t.end(), c.lyric.begin(), c.lyric.end());
        t = t + Bytes{0x00, 0xFF, 0x03, 0x04, 'N', 'A', 'M', 'E'};
        for (int i = 0; i < 120; ++i)
            t = t + Bytes{0x00, 0x90, 0x3C, 0x40, 0x83, 0x60, 0x80, 0x3C, 0x00};
        write("SONG.MID", testsupport::smf0(t + testsupport::end_of_track(), 480));
        Session& s = play({"SONG.MID"});
        ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();

        // When v shows the view
        s.send_keys({"v"});

        // Then its text line shows the lyric as it was written, not the track name
        ASSERT_TRUE(s.wait_for("Acoustic Grand Piano")) << s.capture();
        EXPECT_TRUE(s.wait_for(c.shown)) << s.capture();
        EXPECT_EQ(s.capture().find("NAME"), std::string::npos) << s.capture();
        leave();
    }
}

TEST_F(TransportE2e, TheResetBytesComeFirstThenAPause) {
    const std::map<std::string, Bytes> resets = {
        {"gm", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {"gs", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}},
        {"xg", {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}},
        {"none", {}},
    };
    write("SONG.MID", song(4, 7));
    for (const auto& [name, bytes] : resets) {
        SCOPED_TRACE("--reset " + name);
        std::filesystem::remove(dir_ + "/midi.log");
        // Given smf98play asked for the reset, playing a file
        Session& s = play({"--reset", name, "SONG.MID"});
        ASSERT_TRUE(wait_log(bytes.size() + 5)) << s.capture();
        // Then the reset came first, and the song's first byte at least 100 ms after it
        const std::vector<LogByte> got = log();
        Bytes first;
        for (size_t i = 0; i < bytes.size() + 2; ++i)
            first.push_back(static_cast<unsigned char>(got[i].byte));
        EXPECT_EQ(first, bytes + Bytes({0xC0, 0x07}));
        if (!bytes.empty()) {
            EXPECT_GE(got[bytes.size()].time_us - got[bytes.size() - 1].time_us, 100'000u);
        }
        leave();
    }
}

TEST_F(TransportE2e, AnUnknownResetIsAUsageError) {
    Session& s = play({"--reset", "mt32", "SONG.MID"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 2);
    EXPECT_NE(s.capture().find("--reset takes gm, gs, xg or none, not mt32"), std::string::npos)
        << s.capture();
}

TEST_F(TransportE2e, CtrlZUnderAJobControlShellLeavesNoNoteOnAndFgGoesOn) {
    // Given a job-control shell running smf98play on a song that holds the pedal down
    write("SONG.MID", song(120, 5, 0, true));
    Session& s = start({"bash", "--norc", "--noprofile", "-i"});
    ASSERT_TRUE(s.wait_for("ready> ")) << s.capture();
    s.send_text(program + " SONG.MID");
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();
    ASSERT_TRUE(wait_log(30)) << s.capture();

    // When Ctrl-Z stops it
    s.send_keys({"C-z"});
    ASSERT_TRUE(s.wait_for("Stopped")) << s.capture();
    const size_t stopped = wait_log_still(500ms);
    std::this_thread::sleep_for(500ms);

    // Then nothing sounds: every note-on has its note-off or an All Notes Off after it, the
    // pedal is up, and no byte comes while it is stopped
    EXPECT_EQ(log().size(), stopped);
    const Bytes got = log_bytes();
    std::map<int, bool> sounding;
    bool pedal = false;
    for (size_t i = 0; i + 2 < got.size(); ++i) {
        if (got[i] == 0x90) sounding[got[i + 1]] = got[i + 2] != 0;
        if (got[i] == 0x80) sounding[got[i + 1]] = false;
        if (got[i] == 0xB0 && got[i + 1] == 0x40) pedal = got[i + 2] >= 64;
        if (got[i] == 0xB0 && got[i + 1] == 0x7B) sounding.clear();
    }
    for (const auto& [key, on] : sounding)
        EXPECT_FALSE(on) << "note " << key << " left on";
    EXPECT_FALSE(pedal);

    // When fg brings it back
    s.send_text("fg");
    s.send_keys({"Enter"});

    // Then the screen is drawn again and the song goes on, the pedal down again
    ASSERT_TRUE(s.wait_for("SONG.MID  playing")) << s.capture();
    ASSERT_TRUE(wait_log(stopped + 12)) << s.capture();
    const Bytes after = log_bytes();
    EXPECT_EQ(Bytes(after.begin() + stopped, after.begin() + stopped + 3),
              (Bytes{0xB0, 0x40, 0x7F}));
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});
    ASSERT_TRUE(s.wait_gone("ESC or q end")) << s.capture();
    s.send_text("exit");
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_exit()) << s.capture();
}

} // namespace
