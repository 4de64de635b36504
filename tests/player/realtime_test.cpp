// Playback in real time: the dispatcher thread drives the tick handler, the bytes go out
// of the MPU-401 board into the log sink, and the log is checked against the schedule the
// file gives: every byte, in order, each near the time of the interrupt that sends it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/pc9801/pc9801.h"
#include "player_fixture.h"
#include "support/interface_choice.h"

namespace {

// How far past its scheduled time a byte may come out, beyond the worst wake-up that a
// bare clock_nanosleep loop beside the playback saw meanwhile (a busy host delays every
// thread): under the piece's shortest tick (2.6 ms), so a lost tick or a missed tempo
// change shows on a quiet machine.
constexpr double schedule_bound_us = 2000;

// The floor of this machine while the test runs: a loop sleeping to absolute deadlines at
// the piece's interrupt rate, noting its latest wake-up.
class FloorLoop {
  public:
    FloorLoop() : thread_([this] { run(); }) {}
    ~FloorLoop() { stop(); }
    FloorLoop(const FloorLoop&) = delete;
    FloorLoop& operator=(const FloorLoop&) = delete;
    double stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return static_cast<double>(worst_ns_) / 1000.0;
    }

  private:
    static int64_t now_ns() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
    void run() {
        platform::dispatcher_make_thread_realtime();
        constexpr int64_t period_ns = 325'200;
        int64_t deadline = now_ns() + period_ns;
        while (!stop_) {
            timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
                        static_cast<long>(deadline % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            worst_ns_ = std::max(worst_ns_, now_ns() - deadline);
            deadline += period_ns;
        }
    }
    std::atomic<bool> stop_{false};
    int64_t worst_ns_ = 0;
    std::thread thread_;
};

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
        log_ = log_folder() / ("smf98-realtime-" + std::to_string(::getpid()) + ".log");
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
        std::filesystem::remove(log_);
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
        std::ifstream in(log_);
        uint64_t t = 0;
        std::string hex;
        while (in >> t >> hex)
            out.push_back({t, static_cast<uint8_t>(std::stoul(hex, nullptr, 16))});
        return out;
    }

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

    // When it is played in real time to its end
    FloorLoop floor;
    start_play();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!finished() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(finished());
    const double floor_worst_us = floor.stop();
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
    const std::vector<Logged> logged = read_log();
    ASSERT_EQ(logged.size(), std::size(expected));
    for (size_t k = 0; k < logged.size(); ++k)
        EXPECT_EQ(logged[k].byte, expected[k].byte) << k;

    // And each at the time of its tick's interrupt: interrupt j at 650.8 us steps, and
    // from the tempo event at interrupt 320 on 325.2 us steps
    auto interrupt_us = [](int j) {
        return j <= 320 ? (j - 1) * 650.8 : 319 * 650.8 + (j - 320) * 325.2;
    };
    std::vector<double> error(logged.size());
    double earliest = 1e18;
    for (size_t k = 0; k < logged.size(); ++k) {
        error[k] = static_cast<double>(logged[k].time_us) - interrupt_us(8 * expected[k].tick);
        earliest = std::min(earliest, error[k]);
    }
    for (size_t k = 0; k < logged.size(); ++k)
        EXPECT_LE(error[k] - earliest, schedule_bound_us + floor_worst_us) << "byte " << k;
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
        // When it plays a while, stops, and the synthesizer is told to silence its notes
        start_play();
        std::this_thread::sleep_for(std::chrono::microseconds(20'000 + 1'300 * trial));
        end_play();
        for (uint8_t b : {0xB0, 0x7B, 0x00})
            midi_out(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // past any output held

        // Then the silencing is the last thing in the log: no note of the piece after it
        const std::vector<Logged> logged = read_log();
        ASSERT_GE(logged.size(), 6u);
        EXPECT_EQ(logged[logged.size() - 3].byte, 0xB0);
        EXPECT_EQ(logged[logged.size() - 2].byte, 0x7B);
        EXPECT_EQ(logged[logged.size() - 1].byte, 0x00);
        EXPECT_EQ(logged[logged.size() - 4].byte, 0x40); // a whole note-on before it
    }
}

} // namespace
