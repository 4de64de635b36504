// Playback in real time: the dispatcher thread drives the tick handler, the bytes go out
// of the MPU-401 board into the log sink, and the log is checked against the schedule the
// file gives: every byte, in order, each with the deadline of the interrupt that sends it
// (the time it is due, which a busy machine delays the hand-over of, never the deadline).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "player/channels.h"
#include "player/timer_test_hooks.h"
#include "player/transport.h"
#include "player/transport_test_hooks.h"
#include "player_fixture.h"
#include "support/interface_choice.h"
#include "support/midi_log.h"

namespace {

// How far a logged deadline may be from the schedule's: the dispatcher's deadlines are
// counter 0's periods in nanoseconds, the log's whole microseconds.
constexpr double deadline_bound_us = 1.0;

// A folder in memory where there is one: a log written to disk can stall the interrupt
// while the kernel writes back other programs' files.
std::filesystem::path log_folder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

class RealTimePlaybackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::io_trace_stop();
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(false);
        reset_player_globals();
        // A folder of this process's own: the log has no name until it closes, and is read
        // meanwhile as the unnamed file in its folder, which no test beside it shares.
        folder_ = log_folder() / ("smf98-realtime-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        log_ = folder_ / "play.log";
        ::setenv("SMF98_MIDI_OUT", ("log:" + log_.string()).c_str(), 1);
        std::string error;
        ASSERT_EQ(platform::machine_start(&error), 0) << error;
        ASSERT_EQ(set_midi_boad(), 0);
        Midi_IF = 1;
    }

    void TearDown() override {
        restore_timer();
        platform::machine_stop();
        ::unsetenv("SMF98_MIDI_OUT");
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        platform::machine_boot_vectors();
        platform::cpu_reset();
        reset_player_globals();
    }

    void set_track(int i, const Bytes& data) {
        tracks_[i] = data;
        Ch_top[i] = tracks_[i].data();
        Ch_end[i] = tracks_[i].data() + tracks_[i].size();
    }

    static bool finished() {
        platform::disable();
        bool all = true;
        for (const track_state& t : Midi)
            all = all && t.pointer == nullptr;
        platform::enable();
        return all;
    }

    struct Logged {
        uint64_t time_us;
        uint8_t byte;
    };

    std::vector<Logged> read_log() const {
        std::vector<Logged> out;
        for (const testsupport::LogByte& b : testsupport::read_midi_log(log_.string()))
            out.push_back({b.time_us, static_cast<uint8_t>(b.byte)});
        return out;
    }

    std::filesystem::path folder_;
    std::filesystem::path log_;
    Bytes tracks_[16];
};

TEST_F(RealTimePlaybackTest, AShortFileComesOutOfTheLogSinkInOrderAndOnTime) {
    // Given a file of division 96: 500,000 us per quarter note (650.8 us an interrupt),
    // then from tick 40 on 250,000 (325.2 us), on two tracks
    Division = 96;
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

    // When it is played in real time to its end (watched through the log, not through the
    // tracks: holding the interrupt off to look at them, a test preempted on a busy machine
    // would hold back the timer interrupt and merge its periods)
    start_play();
    constexpr size_t bytes_expected = 23;
    ASSERT_TRUE(
        testsupport::wait_midi_log(log_.string(), bytes_expected, std::chrono::seconds(30)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(finished());
    end_play();
    platform::machine_stop(); // closes the log

    // Then the log holds exactly the file's channel messages, track 0 before track 1
    // within a tick, each with its status byte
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
    static_assert(std::size(expected) == bytes_expected);
    const std::vector<Logged> logged = read_log();
    ASSERT_EQ(logged.size(), std::size(expected));
    for (size_t k = 0; k < logged.size(); ++k)
        EXPECT_EQ(logged[k].byte, expected[k].byte) << k;

    // And each logged with the deadline of its tick's interrupt, however late the machine
    // ran it: interrupt j at 650.8 us steps (count 1627 at 2.5 MHz), and from the tempo
    // event at interrupt 320 on 325.2 us steps (count 813), from the first interrupt's
    // deadline on
    auto interrupt_us = [](int j) {
        return j <= 320 ? (j - 1) * 650.8 : 319 * 650.8 + (j - 320) * 325.2;
    };
    const double start_us = static_cast<double>(logged[0].time_us) - interrupt_us(8);
    for (size_t k = 0; k < logged.size(); ++k) {
        const double scheduled_us = start_us + interrupt_us(8 * expected[k].tick);
        EXPECT_NEAR(static_cast<double>(logged[k].time_us), scheduled_us, deadline_bound_us)
            << "byte " << k;
    }
}

TEST_F(RealTimePlaybackTest, AForegroundHeldUpAsTheSongStartsCostsTheSongNoTime) {
    // Given the exact timer and a file of division 96 (5,208.3 us a tick, eight interrupts
    // of 651 us): a note at tick 0, its note-off at tick 48, 250 ms later
    Exact_timer = true;
    set_track(0, {0x00, 0x90, 0x3C, 0x40, 0x30, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    tempo_after_load();
    end_play(); // the board's reset first: its wait merges periods of the system's rate
    const uint64_t merged_before = platform::pic_requests_merged();

    // When play is held up with interrupts off right after counter 0 starts, as a host
    // that preempts the foreground there, until 200 us after the first lead-in period
    // (500 us) has ended
    timer_set_counter_started_hook([] {
        int64_t first_end_ns = 0;
        if (!platform::pit_counter0_next_end(&first_end_ns)) return;
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(first_end_ns + 200'000))); // the dispatcher's clock
    });
    play();
    timer_set_counter_started_hook(nullptr);
    ASSERT_TRUE(testsupport::wait_midi_log(log_.string(), 6, std::chrono::seconds(30)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(finished());
    const uint64_t merged = platform::pic_requests_merged() - merged_before;
    end_play();
    platform::machine_stop(); // closes the log

    // Then every period of the lead-in was raised with its own deadline, none merged, and
    // the note-off is 250 ms after the note-on to the log's microsecond, as the song's
    // schedule has it (not a lead-in period's 500 us in place of a 651 us one)
    const std::vector<Logged> logged = read_log();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[0].byte, 0x90);
    EXPECT_EQ(logged[3].byte, 0x80);
    EXPECT_NEAR(static_cast<double>(logged[3].time_us - logged[0].time_us), 250'000.0,
                deadline_bound_us);
    EXPECT_EQ(merged, 0u);
}

TEST_F(RealTimePlaybackTest, NothingOfThePieceComesAfterAStopAndItsSilencing) {
    // Given a track with a note on every tick, at a tick a millisecond (125 us interrupts)
    Division = 96;
    Bytes track{0x00, 0xFF, 0x51, 0x03, 0x01, 0x77, 0x00, 0x00, 0x90, 0x3C, 0x40};
    for (int i = 0; i < 3000; ++i)
        track.insert(track.end(), {0x01, 0x3C, 0x40});
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    set_track(0, track);
    tempo_after_load();

    // On the serial port end_play sends nothing; the board's reset in end_play takes a while
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(trial);
        if (trial == 0) testsupport::choose_serial();
        if (trial == 4) testsupport::choose_board();
        // When it plays a while (until the log shows notes of it, however slow the machine
        // is to start it, and a little more, by the trial), stops, and the synthesizer is
        // told to silence its notes
        const size_t before = read_log().size();
        start_play();
        ASSERT_TRUE(
            testsupport::wait_midi_log(log_.string(), before + 6, std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::microseconds(1'300 * trial));
        end_play();
        for (uint8_t b : {0xB0, 0x7B, 0x00})
            midi_out(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // past any lead
        platform::midi_sink_flush(); // the log writes what it holds, in the order of times

        // Then the silencing is the last thing in the log: no note of the piece after it
        const std::vector<Logged> logged = read_log();
        ASSERT_GE(logged.size(), 6u);
        EXPECT_EQ(logged[logged.size() - 3].byte, 0xB0);
        EXPECT_EQ(logged[logged.size() - 2].byte, 0x7B);
        EXPECT_EQ(logged[logged.size() - 1].byte, 0x00);
        EXPECT_EQ(logged[logged.size() - 4].byte, 0x40); // a whole note-on before it
    }
}

// The foreground's marks in the log: single bytes no song of these tests sends.
constexpr uint8_t mark_on = 0xF9;  // a mute, solo, pause or seek has just been made
constexpr uint8_t mark_off = 0xFD; // and just been undone

TEST_F(RealTimePlaybackTest, MuteSoloPauseAndSeekWhileTheHandlerPlaysKeepTheirPromises) {
    // Given a song of 30 s (longer than the test) at 1 ms a tick: a note on channel 1 and
    // one on channel 2 every other tick, each let go at the next
    Division = 96;
    Bytes ch0{0x00, 0xFF, 0x51, 0x03, 0x01, 0x77, 0x00}; // 96,000 us a quarter
    Bytes ch1{0x01};
    for (int i = 0; i < 15'000; ++i) {
        ch0.insert(ch0.end(), {0x90, 0x3C, 0x40, 0x01, 0x80, 0x3C, 0x00, 0x01});
        ch1.insert(ch1.end(), {0x91, 0x40, 0x40, 0x01, 0x81, 0x40, 0x00, 0x01});
    }
    ch0.insert(ch0.end(), {0xFF, 0x2F, 0x00});
    ch1.insert(ch1.end(), {0xFF, 0x2F, 0x00});
    set_track(0, ch0);
    set_track(1, ch1);
    tempo_after_load();
    const auto mark = [](uint8_t byte) { midi_out(byte); };
    const auto a_while = [] { std::this_thread::sleep_for(std::chrono::milliseconds(25)); };

    // When, while it plays in real time, channel 1 is muted and unmuted, channel 2 soloed
    // and unsoloed, the song paused and resumed, and sought on and back, a few times over
    const uint64_t sought_before = seeks_applied_by_handler();
    start_play();
    for (int round = 0; round < 3; ++round) {
        a_while();
        channel_mute_toggle(0);
        mark(mark_on);
        a_while();
        channel_mute_toggle(0);
        mark(mark_off);
        a_while();
        channel_solo_toggle(1);
        mark(mark_on);
        a_while();
        channel_solo_toggle(1);
        mark(mark_off);
        a_while();
        pause_play();
        mark(mark_on);
        a_while();
        mark(mark_off);
        resume_play();
        a_while();
        seek_by(2'000'000);
        mark(mark_on);
        a_while();
        seek_by(-1'000'000);
        mark(mark_off);
    }
    a_while();
    ASSERT_FALSE(finished()) << "the song ended before the test";
    end_play();
    platform::machine_stop(); // closes the log
    // Every seek was applied by the handler's own interrupt, none by the foreground
    EXPECT_EQ(seeks_applied_by_handler() - sought_before, 6u);

    const std::vector<testsupport::LogByte> logged = testsupport::read_midi_log(log_.string());
    // The log in messages, in the order of their stamps (the file's, the order in which
    // the receiver gets them), each with when it was handed to the sink (the order in
    // which they were sent: a late interrupt's bytes are stamped with its deadline, which
    // may lie before a mark written earlier than they were sent).
    struct Message {
        uint8_t status;
        uint8_t d1 = 0;
        uint8_t d2 = 0;
        int64_t handed_us;
    };
    std::vector<Message> messages;
    for (size_t k = 0; k < logged.size();) {
        const auto b = static_cast<uint8_t>(logged[k].byte);
        ASSERT_GE(b, 0x80) << "a data byte where a message begins, at " << k;
        const size_t length = b >= 0xF8 ? 1 : ((b & 0xF0) == 0xC0 || (b & 0xF0) == 0xD0 ? 2 : 3);
        ASSERT_LE(k + length, logged.size());
        Message m{b, static_cast<uint8_t>(length > 1 ? logged[k + 1].byte : 0),
                  static_cast<uint8_t>(length > 2 ? logged[k + 2].byte : 0),
                  static_cast<int64_t>(logged[k].time_us) + logged[k].late_us};
        messages.push_back(m);
        k += length;
    }
    const auto is_mark = [](const Message& m) {
        return m.status == mark_on || m.status == mark_off;
    };
    const auto note_on = [](const Message& m) { return (m.status & 0xF0) == 0x90 && m.d2 != 0; };
    std::vector<Message> sent = messages;
    std::stable_sort(sent.begin(), sent.end(),
                     [](const Message& a, const Message& b) { return a.handed_us < b.handed_us; });

    // Then at every mark, of all that was sent before it, as the receiver gets it, no
    // note sounds on a channel the change keeps out (channel 1 at a mute's and a solo's
    // marks, every channel at a pause's and a seek's); between a mute's or solo's marks no
    // note-on was sent on channel 1, between a pause's nothing at all; and the song goes
    // on after the last seek
    int marks = 0;
    size_t sent_inside = 0;
    bool inside = false;
    size_t notes_after_last_mark = 0;
    for (const Message& mark : sent) {
        const int step = marks / 2 % 4; // 0 mute, 1 solo, 2 pause, 3 seek
        if (!is_mark(mark)) {
            if (inside) ++sent_inside;
            EXPECT_FALSE(inside && step < 2 && note_on(mark) && (mark.status & 0x0F) == 0)
                << "a note-on kept out, inside marks " << marks - 1 << " and " << marks;
            if (note_on(mark)) ++notes_after_last_mark;
            continue;
        }
        SCOPED_TRACE(testing::Message() << "mark " << marks);
        bool sounding[2][128] = {};
        for (const Message& m : messages) {
            const bool note = (m.status & 0xF0) == 0x90 || (m.status & 0xF0) == 0x80;
            if (m.handed_us < mark.handed_us && note && (m.status & 0x0F) < 2)
                sounding[m.status & 0x0F][m.d1] = note_on(m);
        }
        for (int key = 0; key < 128; ++key) {
            EXPECT_FALSE(sounding[0][key]) << "channel 1 key " << key;
            EXPECT_FALSE(step >= 2 && sounding[1][key]) << "channel 2 key " << key;
        }
        EXPECT_FALSE(mark.status == mark_off && step == 2 && sent_inside != 0)
            << sent_inside << " sent while paused";
        inside = mark.status == mark_on;
        sent_inside = 0;
        notes_after_last_mark = 0;
        ++marks;
    }
    EXPECT_EQ(marks, 3 * 8);
    EXPECT_GT(notes_after_last_mark, 0u) << "the song did not go on after the last seek";
}

} // namespace
