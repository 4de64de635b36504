// Real-time playback: a dense piece (sixteen channels, chords, tempo changes) played by the
// tick handler on the dispatcher thread into the log sink, with the lateness of every
// interrupt, the CPU time the playback costs, and the log compared byte for byte and in
// time against the schedule computed from the file. Beside it, in the same run, a bare
// loop of clock_nanosleep on absolute deadlines at the same period: the floor of this
// machine.
//
//   bench_playback [SECONDS [LOG_FILE]]     (default 60 s, a log in /dev/shm or /tmp)
//   BENCH_LEAD_US=N: the dispatcher's lead in microseconds (0: every interrupt at its deadline)
//
// The dispatcher hands each interrupt's bytes to the log stamped with the deadline; the log
// writes the deadline and how late the hand-over was. Exit status 0 when every target is
// met: every byte logged at its deadline (to the microsecond, against the schedule), the
// dispatcher thread at most 1.5% of one core and the process (without the floor loop) at
// most 3%, every byte in order and none lost. The hand-over's lateness is reported beside
// the floor's wake-ups: ahead of the deadline it costs nothing.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "bench_smf.h"
#include "midiout/midiout.h"
#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/scheduling.h"
#include "platform/pc9801/pc9801.h"
#include "player/player.h"
#include "smf/smf.h"

namespace {

using bench::Bytes;
using bench::Event;
using bench::put_be;
using bench::track_data;

constexpr int division = bench::dense_division;
// The piece's tempos (bench::dense_tempos) put counter 0 at 325, 312 and 338 counts
// (7,692, 8,013 and 7,396 interrupts a second).
constexpr int64_t floor_period_ns = 325 * platform::pit_clock_ns;

// ---- the piece ----

// Track ch: a chord of three notes every 120 ticks, held 60, offset by 7 ticks per channel
// so chords overlap without all falling in one tick; a program change at the start, a
// control change and a pitch bend now and then. Messages that repeat the status before
// them are written with running status. Track 0 also carries the tempo changes.
// Of more than sixteen tracks, track k plays on channel k % 16 and each plays its chords
// that many times more seldom: the piece sends about as much, walked by more players.
Bytes make_track(int track, uint32_t length_ticks, int tracks = 16) {
    const int ch = track % 16;
    const uint32_t every = 120 * static_cast<uint32_t>(std::max(1, tracks / 16));
    std::vector<Event> events;
    const uint8_t on = 0x90 | ch, off = 0x80 | ch;
    events.push_back({0, {static_cast<uint8_t>(0xC0 | ch), static_cast<uint8_t>(ch * 5)}});
    if (ch == 0) bench::add_dense_tempo_map(events, length_ticks);
    int n = 0;
    for (uint32_t tick = 1 + 7 * static_cast<uint32_t>(track); tick + 60 < length_ticks;
         tick += every, ++n) {
        const uint8_t root = static_cast<uint8_t>(36 + (ch * 3 + n * 5) % 48);
        const uint8_t vel = static_cast<uint8_t>(64 + n % 60);
        for (uint8_t step : {0, 4, 7})
            events.push_back({tick, {on, uint8_t(root + step), vel}});
        if (n % 4 == 0) events.push_back({tick, {static_cast<uint8_t>(0xB0 | ch), 7, 100}});
        if (n % 6 == 3) events.push_back({tick + 30, {static_cast<uint8_t>(0xE0 | ch), 0, 0x40}});
        for (uint8_t step : {0, 4, 7})
            events.push_back({tick + 60, {off, uint8_t(root + step), 0}});
    }
    return track_data(std::move(events), 10);
}

Bytes make_piece(double seconds, int tracks = 16) {
    // 1,000 ticks a second on average over the three tempos.
    const auto length_ticks = static_cast<uint32_t>(seconds * 960);
    Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(file, static_cast<uint32_t>(tracks), 2);
    put_be(file, division, 2);
    for (int ch = 0; ch < tracks; ++ch) {
        bench::put_track_chunk(file, make_track(ch, length_ticks, tracks));
    }
    return file;
}

// ---- the schedule computed from the file ----

struct Scheduled {
    uint8_t byte;
    int64_t time_ns; // from the first interrupt after the start
};

struct TrackEvent {
    uint32_t tick;
    int track;
    size_t order;
    Bytes sent;     // what goes out: status and data
    uint32_t tempo; // a tempo event's microseconds per quarter note, else 0
};

uint32_t read_vlq(const Bytes& f, size_t& p) {
    uint32_t v = 0;
    while (f[p] & 0x80)
        v = v << 7 | (f[p++] & 0x7F);
    return v << 7 | f[p++];
}

// Standard MIDI File reading of a format 1 file: each event's tick and what a player
// sends for it, every channel message with its status byte.
std::vector<TrackEvent> read_events(const Bytes& f) {
    std::vector<TrackEvent> out;
    size_t p = 14;
    for (int track = 0; p + 8 <= f.size(); ++track) {
        const uint32_t length = uint32_t{f[p + 4]} << 24 | uint32_t{f[p + 5]} << 16 |
                                uint32_t{f[p + 6]} << 8 | f[p + 7];
        size_t q = p + 8;
        const size_t end = q + length;
        uint32_t tick = 0;
        uint8_t status = 0x90;
        for (size_t order = 0; q < end; ++order) {
            const uint32_t delta = read_vlq(f, q);
            // The first event is due on the first tick at delta 0 too.
            tick = (order == 0 && delta == 0) ? 1 : tick + delta;
            if (f[q] == 0xFF) {
                const uint8_t type = f[q + 1];
                size_t r = q + 2;
                const uint32_t len = read_vlq(f, r);
                if (type == 0x2F) break;
                if (type == 0x51)
                    out.push_back({tick,
                                   track,
                                   order,
                                   {},
                                   uint32_t{f[r]} << 16 | uint32_t{f[r + 1]} << 8 | f[r + 2]});
                q = r + len;
                continue;
            }
            if (f[q] >= 0x80) status = f[q++];
            const int n = (status >= 0xC0 && status < 0xE0) ? 1 : 2;
            Bytes sent{status};
            for (int k = 0; k < n; ++k)
                sent.push_back(f[q++]);
            out.push_back({tick, track, order, sent, 0});
        }
        p = end;
    }
    std::sort(out.begin(), out.end(), [](const TrackEvent& a, const TrackEvent& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.track != b.track) return a.track < b.track;
        return a.order < b.order;
    });
    return out;
}

uint32_t count_for(uint32_t tempo_us) {
    return ((tempo_us * 5) >> 4) & 0xFFFF;
}
int64_t period_ns(uint32_t count) {
    return (count == 0 ? 65'536 : count) * platform::pit_clock_ns;
}

// Eight interrupts a tick, the first tick on the eighth interrupt after the start; a
// count written in a tick's interrupt (after a control word) starts a new period at the
// interrupt's time. Times are counted from the first interrupt, whose own period is the
// system's.
std::vector<Scheduled> schedule(const std::vector<TrackEvent>& events, uint32_t start_tempo) {
    std::vector<Scheduled> out;
    int64_t time_ns = 0; // of interrupt 1
    int64_t period = period_ns(count_for(start_tempo));
    uint32_t interrupt = 1;
    for (size_t k = 0; k < events.size();) {
        const uint32_t tick_interrupt = 8 * events[k].tick;
        while (interrupt < tick_interrupt) {
            ++interrupt;
            time_ns += period;
        }
        for (; k < events.size() && 8 * events[k].tick == tick_interrupt; ++k) {
            if (events[k].tempo != 0) {
                period = period_ns(count_for(events[k].tempo / division));
                continue;
            }
            for (uint8_t b : events[k].sent)
                out.push_back({b, time_ns});
        }
    }
    return out;
}

// ---- measurement ----

std::vector<int64_t> lateness_ns;
std::atomic<size_t> lateness_count{0};
std::atomic<bool> measuring{false};

void record_lateness(int64_t late_ns) {
    if (!measuring.load(std::memory_order_relaxed)) return;
    const size_t i = lateness_count.fetch_add(1, std::memory_order_relaxed);
    if (i < lateness_ns.size()) lateness_ns[i] = late_ns;
}

// Interrupts that sent bytes: how late the bytes reached the sink.
std::vector<int64_t> output_ns;
std::atomic<size_t> output_count{0};

void record_output(int64_t late_ns) {
    if (!measuring.load(std::memory_order_relaxed)) return;
    const size_t i = output_count.fetch_add(1, std::memory_order_relaxed);
    if (i < output_ns.size()) output_ns[i] = late_ns;
}

using bench::monotonic_ns;
using bench::process_cpu_ns;
using bench::thread_cpu_ns;

struct FloorResult {
    std::vector<int64_t> lateness_ns;
    bool realtime = false;
    int64_t cpu_ns = 0;
};

// The bare loop: sleep to each absolute deadline, note how late the wake-up was.
void floor_loop(FloorResult* r, std::atomic<bool>* stop) {
    r->realtime = platform::dispatcher_make_thread_realtime();
    int64_t deadline = monotonic_ns() + floor_period_ns;
    while (!stop->load(std::memory_order_relaxed)) {
        bench::sleep_until(deadline);
        r->lateness_ns.push_back(monotonic_ns() - deadline);
        deadline += floor_period_ns;
    }
    r->cpu_ns = thread_cpu_ns();
}

struct Percentiles {
    double p50_us, p99_us, max_us;
    double p90_us, p999_us; // the tail's shape: how many of the sends the p99 hides
};

Percentiles percentiles(std::vector<int64_t> v) {
    if (v.empty()) return {0, 0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))] / 1000.0;
    };
    return {at(0.50), at(0.99), v.back() / 1000.0, at(0.90), at(0.999)};
}

struct Logged {
    uint64_t time_us; // the deadline
    uint8_t byte;
    int64_t late_us; // the hand-over against it
};

std::vector<Logged> read_log(const std::string& path) {
    std::vector<Logged> out;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    unsigned long long t = 0;
    unsigned b = 0;
    long long late = 0;
    while (std::fscanf(f, "%llu %x %lld", &t, &b, &late) == 3)
        out.push_back({t, static_cast<uint8_t>(b), late});
    std::fclose(f);
    return out;
}

// In memory where there is such a folder: a log on disk can stall the interrupt while the
// kernel writes back other programs' files.
std::string log_folder() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
}

bool finished() {
    platform::disable(); // Midi is the handler's
    bool all = true;
    for (const track_state& t : Midi)
        all = all && t.pointer == nullptr;
    platform::enable();
    return all;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::string log_path =
        argc > 2 ? argv[2]
                 : log_folder() + "/smf98-bench-playback-" + std::to_string(::getpid()) + ".log";

    // The piece (BENCH_TRACKS tracks, sixteen unless set), its tracks handed to the player
    // as the loader would.
    const char* tracks_env = std::getenv("BENCH_TRACKS");
    const int tracks = tracks_env != nullptr ? std::max(1, std::atoi(tracks_env)) : 16;
    const Bytes piece = make_piece(seconds, tracks);
    std::vector<uint8_t> image(piece);
    Division = division;
    {
        std::vector<unsigned char*> top, end;
        size_t p = 14;
        for (int i = 0; i < tracks; ++i) {
            const uint32_t length = uint32_t{image[p + 4]} << 24 | uint32_t{image[p + 5]} << 16 |
                                    uint32_t{image[p + 6]} << 8 | image[p + 7];
            top.push_back(image.data() + p + 8);
            end.push_back(top.back() + length);
            p += 8 + length;
        }
        use_tracks(top.data(), end.data(), tracks);
    }
    tempo_after_load();
    const std::vector<Scheduled> expected = schedule(read_events(piece), TEMPO);

    ::setenv("SMF98_MIDI_OUT", ("log:" + log_path).c_str(), 1);
    std::string error;
    if (platform::machine_start(&error) != 0) {
        std::fprintf(stderr, "bench_playback: %s\n", error.c_str());
        return 2;
    }
    if (set_midi_boad() != 0) {
        std::fprintf(stderr, "bench_playback: the MPU-401 board does not answer\n");
        platform::machine_stop();
        return 2;
    }
    Midi_IF = 1;

    lateness_ns.assign(static_cast<size_t>((seconds + 10) * 8'100), 0);
    output_ns.assign(lateness_ns.size(), 0);
    platform::dispatcher_set_lateness_hook(record_lateness);
    platform::dispatcher_set_output_hook(record_output);
    if (const char* lead = std::getenv("BENCH_LEAD_US"))
        platform::dispatcher_set_lead_ns(std::atoll(lead) * 1000);
    FloorResult floor;
    floor.lateness_ns.reserve(static_cast<size_t>((seconds + 10) * 7'700));
    std::atomic<bool> floor_stop{false};

    std::thread floor_thread(floor_loop, &floor, &floor_stop);
    // Measured from the start on: a request left waiting behind the mask while the board
    // was reset is taken inside start_play, long after it was raised.
    start_play();
    measuring = true;
    const int64_t dispatcher_cpu0 = platform::dispatcher_thread_cpu_ns();
    const int64_t process_cpu0 = process_cpu_ns();
    const int64_t t0 = monotonic_ns();
    while (!finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    measuring = false;
    const int64_t elapsed_ns = monotonic_ns() - t0;
    const int64_t dispatcher_cpu = platform::dispatcher_thread_cpu_ns() - dispatcher_cpu0;
    floor_stop = true;
    floor_thread.join();
    const int64_t process_cpu = process_cpu_ns() - process_cpu0 - floor.cpu_ns;
    const bool realtime = platform::dispatcher_realtime();

    end_play();
    restore_timer();
    platform::dispatcher_set_lateness_hook(nullptr);
    platform::dispatcher_set_output_hook(nullptr);
    platform::machine_stop();

    // The log against the schedule: the same bytes in the same order, and each byte's time
    // against its interrupt's, aligned on the earliest.
    const std::vector<Logged> logged = read_log(log_path);
    size_t same = 0;
    while (same < logged.size() && same < expected.size() &&
           logged[same].byte == expected[same].byte)
        ++same;
    const bool bytes_ok = same == expected.size() && logged.size() == expected.size();
    std::vector<int64_t> byte_error_ns;
    if (bytes_ok) {
        int64_t offset = INT64_MAX;
        for (size_t k = 0; k < logged.size(); ++k)
            offset = std::min(offset, int64_t(logged[k].time_us) * 1000 - expected[k].time_ns);
        for (size_t k = 0; k < logged.size(); ++k)
            byte_error_ns.push_back(int64_t(logged[k].time_us) * 1000 - expected[k].time_ns -
                                    offset);
    }

    const size_t interrupts = std::min(lateness_count.load(), lateness_ns.size());
    lateness_ns.resize(interrupts);
    const Percentiles d = percentiles(lateness_ns);
    const size_t sending = std::min(output_count.load(), output_ns.size());
    output_ns.resize(sending);
    const Percentiles o = percentiles(output_ns);
    const Percentiles fl = percentiles(floor.lateness_ns);
    const Percentiles be = percentiles(byte_error_ns);
    std::vector<int64_t> logged_late_ns;
    for (const Logged& l : logged)
        logged_late_ns.push_back(l.late_us * 1000);
    const Percentiles ll = percentiles(logged_late_ns);
    const double secs = static_cast<double>(elapsed_ns) / 1e9;
    const double dispatcher_pct =
        100.0 * static_cast<double>(dispatcher_cpu) / static_cast<double>(elapsed_ns);
    const double process_pct =
        100.0 * static_cast<double>(process_cpu) / static_cast<double>(elapsed_ns);

    std::printf("piece: %zu bytes of file, %zu MIDI bytes scheduled, played %.1f s\n", piece.size(),
                expected.size(), secs);
    std::printf("dispatcher: %s, lead %.1f ms, margin %.1f ms, %zu interrupts, %.0f a second, "
                "%zu of them sending\n",
                platform::scheduling_name(realtime),
                static_cast<double>(platform::dispatcher_lead()) / 1e6,
                static_cast<double>(platform::dispatcher_wake_margin_ns) / 1e6, interrupts,
                static_cast<double>(interrupts) / secs, sending);
    std::printf("taken us        p50 %7.1f   p99 %7.1f   max %8.1f   (interrupt taken against "
                "its deadline; negative: ahead)\n",
                d.p50_us, d.p99_us, d.max_us);
    std::printf("hand-over us    p50 %7.1f   p99 %7.1f   max %8.1f   (dispatcher: output of the "
                "interrupts that sent bytes, against the deadline; negative: ahead)\n",
                o.p50_us, o.p99_us, o.max_us);
    std::printf("lateness us     p50 %7.1f   p99 %7.1f   max %8.1f   (floor: clock_nanosleep, %s, "
                "%zu wake-ups)\n",
                fl.p50_us, fl.p99_us, fl.max_us, floor.realtime ? "SCHED_FIFO" : "normal",
                floor.lateness_ns.size());
    std::printf("tail us         output p90 %.1f, p99.9 %.1f; floor p90 %.1f, p99.9 %.1f\n",
                o.p90_us, o.p999_us, fl.p90_us, fl.p999_us);
    std::printf("cpu             dispatcher thread %.2f%% of one core (target <= 1.5%%), process "
                "without the floor loop %.2f%% (target <= 3%%)\n",
                dispatcher_pct, process_pct);
    std::printf("cpu             floor loop %.2f%% of one core\n",
                100.0 * static_cast<double>(floor.cpu_ns) / static_cast<double>(elapsed_ns));
    std::printf("bytes           %zu logged, %zu expected, %zu in order%s\n", logged.size(),
                expected.size(), same, bytes_ok ? ": none lost or reordered" : ": MISMATCH");
    if (bytes_ok)
        std::printf("byte time us    p50 %7.1f   p99 %7.1f   max %8.1f   (against the schedule)\n",
                    be.p50_us, be.p99_us, be.max_us);
    std::printf("log late us     p50 %7.1f   p99 %7.1f   max %8.1f   (the log's third column: "
                "hand-over against deadline)\n",
                ll.p50_us, ll.p99_us, ll.max_us);
    std::printf("restarts        %" PRIu64 "\n", platform::dispatcher_restarts());
    std::printf("merged          %" PRIu64 " periods into a request held off (lost to the song)\n",
                platform::dispatcher_merged_while_held_off());

    if (bytes_ok)
        std::printf("byte times      max %.1f us past the schedule, with the floor's own worst "
                    "wake-up at %.1f us\n",
                    be.max_us, fl.max_us);
    const bool on_time = bytes_ok && be.max_us <= 1.0;
    std::printf("logged times    %s\n",
                on_time ? "every byte at its deadline" : "NOT every byte at its deadline");
    const bool ok = on_time && dispatcher_pct <= 1.5 && process_pct <= 3.0;
    if (argc <= 2) std::remove(log_path.c_str());
    std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
