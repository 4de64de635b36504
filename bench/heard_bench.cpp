// What is heard: a click channel (200 claves, 123 ticks apart, about 128 ms) over the dense
// piece's traffic (controllers and pitch bends on the fifteen other channels, the tempo
// changing every two seconds), played
//   (a) on the virtual clock by `smf98play --render wav:` (the reference) and `log:` (the
//       stamps),
//   (b) in real time into the log: sink, its bytes and deadlines against the render's log,
//   (c) in real time into the wav: sink,
//   (d) in real time into the live synthesizer (synth, or the value BENCH_SYNTH gives), its
//       sound into a WAV file through the sink's stand-in for a card;
// each onset found in the sound by matching the first click's waveform (normalized
// cross-correlation), and each note's frame against the render's.
//
//   bench_heard [--busy N] [--keep DIR]
//     --busy N    N busy loops of its own (child processes) while the real-time runs play
//     --keep DIR  the song, the WAVs and the log are left in DIR (else a folder removed at
//                 the end, in /dev/shm where there is one)
//   bench_heard --play VALUE FILE      (the real-time runs: one song into SMF98_MIDI_OUT=VALUE
//                                       in a process of its own, figures as key=value lines)
//
// It reports the floors measured in the same run (the render's own placement of onsets on
// its blocks; the host's wake-ups at the audio period, beside the playback), the dispatcher
// thread's and the process's CPU, how late the interrupts' bytes reached the sink against
// the sink's delay, bytes the sink dropped and periods lost to the song. Exit status 0 when
// every target is met: the real-time log with every byte in order at the render's deadline;
// the real-time WAV with every note at the render's frame; the live synthesizer (when it
// ran) with a p99 frame error within one 64-frame block and within 1.25 times the period
// floor's p99, and every note within two blocks; every click found in every output; no
// byte dropped; in each playback the dispatcher thread at most 1.5% of a core and the
// process at most 3% (into a synthesizer: 3% more than the render's synthesis).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "bench_smf.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/scheduling.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_synth_live.h"
#include "player/player.h"
#include "player/transport.h"
#include "smf98/startup.h"
#include "ui/ui.h"

namespace {

using bench::Bytes;
using bench::Event;
using bench::put_be;
using bench::track_data;

// ---- the piece ----

constexpr int division = bench::dense_division;
constexpr int clicks = 200;
constexpr uint32_t click_every = 123; // ticks: 128.1 ms at 500,000 us a quarter note
constexpr uint32_t first_click = 240;
constexpr int click_channel = 9;   // the drums: no program to choose
constexpr uint8_t click_note = 75; // claves: a short, sharp onset
constexpr uint8_t click_velocity = 110;
constexpr uint32_t click_length = 12;

// A track chunk of the events, ending at end_tick.
Bytes track_chunk(std::vector<Event> events, uint32_t end_tick) {
    uint32_t last = 0;
    for (const Event& e : events)
        last = std::max(last, e.tick);
    Bytes chunk;
    bench::put_track_chunk(chunk, track_data(std::move(events), end_tick - last));
    return chunk;
}

// Format 1, a track a channel. Track 9 holds the clicks; every other track the traffic of
// the dense piece with its notes replaced by controllers, so that only the clicks sound:
// every 120 ticks (offset 7 ticks a track) three control changes, a pitch bend 30 ticks
// later and three more control changes 60 ticks later, volume every fourth time. Track 0
// also carries the tempo changes.
Bytes make_piece() {
    const uint32_t end_tick = first_click + clicks * click_every + 2 * division;
    Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 16};
    put_be(file, division, 2);
    for (int track = 0; track < 16; ++track) {
        std::vector<Event> events;
        const auto ch = static_cast<uint8_t>(track);
        if (track == click_channel) {
            for (int k = 0; k < clicks; ++k) {
                const uint32_t tick = first_click + static_cast<uint32_t>(k) * click_every;
                events.push_back({tick, {uint8_t(0x90 | ch), click_note, click_velocity}});
                events.push_back({tick + click_length, {uint8_t(0x80 | ch), click_note, 0}});
            }
        } else {
            events.push_back({0, {uint8_t(0xC0 | ch), uint8_t(ch * 5)}});
            const uint8_t cc = 0xB0 | ch;
            int n = 0;
            for (uint32_t tick = 1 + 7 * ch; tick + 60 < end_tick; tick += 120, ++n) {
                const auto v = static_cast<uint8_t>(n % 128);
                for (uint32_t at : {tick, tick + 60}) {
                    events.push_back({at, {cc, 1, v}});
                    events.push_back({at, {cc, 11, uint8_t(127 - v)}});
                    events.push_back({at, {cc, 74, uint8_t((v * 3) % 128)}});
                }
                if (n % 4 == 0) events.push_back({tick, {cc, 7, 100}});
                events.push_back({tick + 30, {uint8_t(0xE0 | ch), v, uint8_t(0x40 ^ (n % 8))}});
            }
        }
        if (track == 0) bench::add_dense_tempo_map(events, end_tick);
        const Bytes chunk = track_chunk(std::move(events), end_tick);
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    return file;
}

// ---- figures ----

struct Summary {
    double p50 = 0, p99 = 0, max = 0;
};

// Percentiles of v (nearest rank below), in v's unit times scale.
Summary summary(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    };
    return {at(0.50), at(0.99), v.back()};
}

// ---- one real-time playback (--play) ----

std::vector<int64_t> handed_ns; // the interrupts' bytes against their deadlines
std::atomic<size_t> handed_count{0};
std::atomic<bool> measuring{false};

void record_handed(int64_t late_ns) {
    if (!measuring.load(std::memory_order_relaxed)) return;
    const size_t i = handed_count.fetch_add(1, std::memory_order_relaxed);
    if (i < handed_ns.size()) handed_ns[i] = late_ns;
}

// The host's wake-ups at the synthesizer's period (64 frames at 44,100 Hz), with the
// dispatcher's scheduling: what the audio thread's period can keep to at best.
constexpr int64_t audio_period_ns = 64 * 1'000'000'000LL / 44'100;

struct Floor {
    std::vector<double> late_us;
    int64_t cpu_ns = 0;
    bool realtime = false;
};

void floor_loop(Floor* f, const std::atomic<bool>* stop) {
    f->realtime = platform::dispatcher_make_thread_realtime();
    int64_t deadline = bench::monotonic_ns() + audio_period_ns;
    while (!stop->load(std::memory_order_relaxed)) {
        bench::sleep_until(deadline);
        f->late_us.push_back(static_cast<double>(bench::monotonic_ns() - deadline) / 1000.0);
        deadline += audio_period_ns;
    }
    f->cpu_ns = bench::thread_cpu_ns();
}

// As smf98play --no-screen plays one song (its default timer, sysex and gain), with the
// measurements around it.
// With audio_file, the live synthesizer's sound goes into that file, its audio thread
// keeping a card's time.
int play(const std::string& value, const char* file, const char* audio_file) {
    ::setenv("SMF98_MIDI_OUT", value.c_str(), 1);
    if (audio_file != nullptr) platform::midi_sink_synth_use_audio_file(audio_file);
    Send_sysex = true;
    Exact_timer = true;
    platform::midi_sink_set_gain_db(platform::midi_sink_default_gain_db);
    if (alloc_buffers("bench_heard") != 0) return 2;
    std::string error;
    if (platform::machine_start(&error) != 0) {
        std::printf("error=%s\n", error.c_str());
        return 2;
    }
    choose_interface(false);
    if (!load_for_play(file).loaded()) {
        std::printf("error=%s does not load\n", file);
        platform::machine_stop();
        return 2;
    }
    handed_ns.assign(1 << 20, 0);
    platform::dispatcher_set_output_hook(record_handed);
    Floor floor;
    floor.late_us.reserve(1 << 16);
    std::atomic<bool> floor_stop{false};
    std::thread floor_thread(floor_loop, &floor, &floor_stop);

    measuring = true;
    const int64_t dispatcher0 = platform::dispatcher_thread_cpu_ns();
    const int64_t process0 = bench::process_cpu_ns();
    const int64_t t0 = bench::monotonic_ns();
    restart_play();
    while (!transport_at_end())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::dispatcher_flush();
    const int64_t elapsed = bench::monotonic_ns() - t0;
    const int64_t dispatcher = platform::dispatcher_thread_cpu_ns() - dispatcher0;
    measuring = false;
    floor_stop = true;
    floor_thread.join();
    const int64_t process = bench::process_cpu_ns() - process0 - floor.cpu_ns;
    const bool realtime = platform::dispatcher_realtime();
    end_play();
    restore_timer();
    platform::midi_sink_flush();
    const uint64_t dropped = platform::midi_sink_dropped();
    // The live synthesizer's own figures, taken while it is open.
    const platform::SynthLiveTiming live = platform::midi_sink_synth_timing();
    if (live.callbacks > 0) {
        std::printf("live_delay_us=%llu\nlive_period_frames=%d\nlive_callbacks=%llu\n"
                    "live_period_us=%.3f\nlive_messages=%llu\nlive_late=%llu\n"
                    "live_max_used_us=%lld\nlive_max_jitter_us=%lld\nlive_loop_restarts=%llu\n"
                    "live_grid_moves=%llu\nlive_grid_least_after=%lld\nlive_grid_most_after=%lld\n",
                    static_cast<unsigned long long>(platform::synth_live_delay_us),
                    live.period_frames, static_cast<unsigned long long>(live.callbacks),
                    live.period_us, static_cast<unsigned long long>(live.messages),
                    static_cast<unsigned long long>(live.late),
                    static_cast<long long>(live.max_used_us),
                    static_cast<long long>(live.max_jitter_us),
                    static_cast<unsigned long long>(live.loop_restarts),
                    static_cast<unsigned long long>(live.grid_moves),
                    static_cast<long long>(live.grid_least_after),
                    static_cast<long long>(live.grid_most_after));
    }
    platform::dispatcher_set_output_hook(nullptr);
    platform::machine_stop(); // the sink closes: its file is complete
    free_buffers();
    error = platform::machine_stop_error();

    handed_ns.resize(std::min(handed_count.load(), handed_ns.size()));
    std::vector<double> handed_us;
    for (int64_t ns : handed_ns)
        handed_us.push_back(static_cast<double>(ns) / 1000.0);
    const Summary h = summary(handed_us);
    const Summary fl = summary(floor.late_us);
    const double secs = static_cast<double>(elapsed) / 1e9;
    std::printf("seconds=%.3f\n", secs);
    std::printf("scheduling=%s\n", platform::scheduling_name(realtime));
    std::printf("dispatcher_pct=%.3f\n",
                100.0 * static_cast<double>(dispatcher) / static_cast<double>(elapsed));
    std::printf("process_pct=%.3f\n",
                100.0 * static_cast<double>(process) / static_cast<double>(elapsed));
    std::printf("handed=%zu\nhanded_p50_us=%.1f\nhanded_p99_us=%.1f\nhanded_max_us=%.1f\n",
                handed_us.size(), h.p50, h.p99, h.max);
    std::printf("floor_realtime=%d\nfloor_wakeups=%zu\nfloor_p50_us=%.1f\nfloor_p99_us=%.1f\n"
                "floor_max_us=%.1f\n",
                floor.realtime ? 1 : 0, floor.late_us.size(), fl.p50, fl.p99, fl.max);
    std::printf("dropped=%llu\n", static_cast<unsigned long long>(dropped));
    std::printf("restarts=%llu\n",
                static_cast<unsigned long long>(platform::dispatcher_restarts()));
    std::printf("merged=%llu\n",
                static_cast<unsigned long long>(platform::dispatcher_merged_while_held_off()));
    if (!error.empty()) std::printf("error=%s\n", error.c_str());
    return error.empty() ? 0 : 1;
}

// ---- the runs ----

std::string self_path() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

struct Run {
    int status = -1;
    int64_t cpu_ns = 0; // the child's user and system time
    std::string out;    // its standard output
};

// Runs argv with standard error into err_path, standard output captured.
Run run(const std::vector<std::string>& argv, const std::string& err_path,
        const std::vector<std::string>& env = {}) {
    Run r;
    int fds[2];
    if (::pipe(fds) != 0) return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, 2);
        ::close(fds[0]);
        for (const std::string& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::perror(args[0]);
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.cpu_ns = (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1'000'000'000 +
               (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1'000;
    return r;
}

std::map<std::string, std::string> figures(const std::string& out) {
    std::map<std::string, std::string> m;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        if (e == std::string::npos) e = out.size();
        const std::string line = out.substr(p, e - p);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        p = e + 1;
    }
    return m;
}

double number(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? NAN : std::atof(it->second.c_str());
}

// Busy loops of their own, ended with the parent.
std::vector<pid_t> start_busy(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile uint64_t x = 0;
            for (;;)
                x = x + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void stop_busy(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
    for (pid_t pid : pids)
        ::waitpid(pid, nullptr, 0);
}

// ---- the sound ----

// The WAV sink places each byte this long behind its stamp (platform/sinks/README.md): a
// byte handed over later than that would land late.
constexpr double wav_sink_delay_us = 100'000;

struct Sound {
    int rate = 0;
    std::vector<float> mono; // (left + right) / 2, full scale 1
    std::string error;
};

uint32_t le(const std::vector<uint8_t>& b, size_t p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b[p + static_cast<size_t>(i)];
    return v;
}

// A RIFF WAVE file of 16-bit integer or 32-bit float samples.
Sound read_wav(const std::string& path) {
    Sound s;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        s.error = path + ": " + std::strerror(errno);
        return s;
    }
    std::vector<uint8_t> b;
    uint8_t buf[1 << 16];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        s.error = path + ": no RIFF WAVE file";
        return s;
    }
    int format = 0, channels = 0, bits = 0;
    for (size_t p = 12; p + 8 <= b.size();) {
        const uint32_t size = le(b, p + 4, 4);
        const size_t body = p + 8;
        if (std::memcmp(b.data() + p, "fmt ", 4) == 0 && body + 16 <= b.size()) {
            format = static_cast<int>(le(b, body, 2));
            channels = static_cast<int>(le(b, body + 2, 2));
            s.rate = static_cast<int>(le(b, body + 4, 4));
            bits = static_cast<int>(le(b, body + 14, 2));
            if (format == 0xFFFE && size >= 26) format = static_cast<int>(le(b, body + 24, 2));
        } else if (std::memcmp(b.data() + p, "data", 4) == 0) {
            // A file still being written, or whose driver never set the size, runs to its end.
            const size_t end = size == 0 || body + size > b.size() ? b.size() : body + size;
            const int width = bits / 8;
            if (channels < 1 || !((format == 1 && bits == 16) || (format == 3 && bits == 32))) {
                s.error = path + ": neither 16-bit integer nor 32-bit float samples";
                return s;
            }
            const size_t frame = static_cast<size_t>(width * channels);
            for (size_t q = body; q + frame <= end; q += frame) {
                float sum = 0;
                for (int c = 0; c < std::min(channels, 2); ++c) {
                    const size_t at = q + static_cast<size_t>(c * width);
                    if (format == 1) {
                        sum += static_cast<float>(static_cast<int16_t>(le(b, at, 2))) / 32768.0f;
                    } else {
                        const uint32_t u = le(b, at, 4);
                        float v;
                        std::memcpy(&v, &u, 4);
                        sum += v;
                    }
                }
                s.mono.push_back(sum / static_cast<float>(std::min(channels, 2)));
            }
            return s;
        }
        p = body + size + (size & 1);
    }
    s.error = path + ": no data chunk";
    return s;
}

// Where each click starts: first where the sound passes a quarter of its peak, at least
// 50 ms after the last; then exactly, as the place within 192 frames where the window of
// the template (the reference's first click, from 32 frames before its start) matches
// best by normalized cross-correlation. The reference's first click is at its own start.
constexpr int template_before = 32;
constexpr int template_frames = 512;
constexpr int search_frames = 192;

std::vector<int64_t> coarse_onsets(const Sound& s) {
    float peak = 0;
    for (float v : s.mono)
        peak = std::max(peak, std::fabs(v));
    std::vector<int64_t> out;
    const float threshold = peak / 4;
    const int64_t gap = s.rate / 20;
    int64_t last = -gap;
    for (size_t i = 0; i < s.mono.size(); ++i) {
        if (std::fabs(s.mono[i]) >= threshold && static_cast<int64_t>(i) - last >= gap) {
            out.push_back(static_cast<int64_t>(i));
            last = static_cast<int64_t>(i);
        }
    }
    return out;
}

std::vector<float> click_template(const Sound& s, int64_t start) {
    std::vector<float> t(template_frames, 0.0f);
    for (int i = 0; i < template_frames; ++i) {
        const int64_t at = start - template_before + i;
        if (at >= 0 && at < static_cast<int64_t>(s.mono.size()))
            t[static_cast<size_t>(i)] = s.mono[static_cast<size_t>(at)];
    }
    return t;
}

int64_t matched_onset(const Sound& s, const std::vector<float>& t, int64_t coarse) {
    const auto size = static_cast<int64_t>(s.mono.size());
    double best = -2;
    int64_t best_at = coarse;
    for (int64_t at = coarse - search_frames; at <= coarse + search_frames; ++at) {
        const int64_t from = at - template_before;
        if (from < 0 || from + template_frames > size) continue;
        double dot = 0, energy = 0;
        for (int i = 0; i < template_frames; ++i) {
            const double y = s.mono[static_cast<size_t>(from + i)];
            dot += t[static_cast<size_t>(i)] * y;
            energy += y * y;
        }
        const double score = energy > 0 ? dot / std::sqrt(energy) : -1;
        if (score > best) {
            best = score;
            best_at = at;
        }
    }
    return best_at;
}

std::vector<int64_t> onsets(const Sound& s, const std::vector<float>& t) {
    std::vector<int64_t> out;
    for (int64_t c : coarse_onsets(s))
        out.push_back(matched_onset(s, t, c));
    return out;
}

// The render's log: each click's note-on deadline, and the first byte's (where the WAV's
// frame 0 is).
struct Stamps {
    uint64_t first_us = 0;
    std::vector<uint64_t> clicks_us;
    size_t bytes = 0;
    std::vector<std::pair<unsigned long long, unsigned>> all; // each byte's deadline and value
};

Stamps read_log(const std::string& path) {
    Stamps st;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return st;
    std::vector<std::pair<unsigned long long, unsigned>> bytes;
    unsigned long long t = 0;
    unsigned b = 0;
    long long late = 0;
    while (std::fscanf(f, "%llu %x %lld", &t, &b, &late) == 3)
        bytes.emplace_back(t, b);
    std::fclose(f);
    st.bytes = bytes.size();
    st.all = bytes;
    if (!bytes.empty()) st.first_us = bytes[0].first;
    for (size_t i = 0; i + 2 < bytes.size(); ++i)
        if (bytes[i].second == (0x90u | click_channel) && bytes[i + 1].second == click_note &&
            bytes[i + 2].second != 0)
            st.clicks_us.push_back(bytes[i].first);
    return st;
}

struct Heard {
    bool ran = false;
    std::string why; // when it did not run, or its sound could not be read
    std::map<std::string, std::string> fig;
    std::vector<int64_t> onsets;
    size_t frames = 0;    // of its sound
    size_t differing = 0; // frames unlike the render's, over the length both have
};

Heard play_into(const std::string& value, const std::string& song, const std::string& wav,
                const std::string& err) {
    Heard h;
    std::error_code ec;
    std::filesystem::remove(wav, ec);
    std::vector<std::string> argv{self_path(), "--play", value, song};
    if (value.rfind("synth", 0) == 0) argv.push_back(wav);
    const Run r = run(argv, err);
    h.fig = figures(r.out);
    if (r.status != 0) {
        auto it = h.fig.find("error");
        h.why = it != h.fig.end() ? it->second : "exit status " + std::to_string(r.status);
        return h;
    }
    h.ran = true;
    return h;
}

double pct_of(const Heard& h, const char* key) {
    return number(h.fig, key);
}

// The onsets of two WAV files against each other, the first one's first click the template:
// each click's frame difference, as counts of each difference.
int compare(const char* reference_path, const char* other_path) {
    const Sound a = read_wav(reference_path);
    const Sound b = read_wav(other_path);
    for (const Sound* s : {&a, &b})
        if (!s->error.empty()) {
            std::fprintf(stderr, "bench_heard: %s\n", s->error.c_str());
            return 2;
        }
    const std::vector<int64_t> coarse = coarse_onsets(a);
    if (coarse.empty()) {
        std::fprintf(stderr, "bench_heard: no click in %s\n", reference_path);
        return 2;
    }
    const std::vector<float> t = click_template(a, coarse[0]);
    const std::vector<int64_t> x = onsets(a, t);
    const std::vector<int64_t> y = onsets(b, t);
    std::map<int64_t, int> counts;
    for (size_t k = 0; k < std::min(x.size(), y.size()); ++k)
        ++counts[y[k] - x[k]];
    std::printf("%zu and %zu clicks; frames off: clicks\n", x.size(), y.size());
    for (const auto& [frames, n] : counts)
        std::printf("%lld: %d\n", static_cast<long long>(frames), n);
    return x.size() == y.size() && counts.size() == 1 && counts.begin()->first == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--play") == 0)
        return play(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], argv[3]);
    int busy = 0;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
            busy = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_heard [--busy N] [--keep DIR]\n");
            return 2;
        }
    }
    std::error_code ec;
    std::string dir = keep;
    if (dir.empty()) {
        std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/smf98-bench-heard-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("bench_heard: mkdtemp");
            return 2;
        }
        dir = pattern;
    } else {
        std::filesystem::create_directories(dir, ec);
    }
    const std::string song = dir + "/heard.mid";
    const Bytes piece = make_piece();
    {
        std::FILE* f = std::fopen(song.c_str(), "wb");
        if (f == nullptr || std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
            std::fprintf(stderr, "bench_heard: cannot write %s\n", song.c_str());
            return 2;
        }
        std::fclose(f);
    }
    const std::string player = std::string(SMF98_BINARY_DIR) + "/smf98play";

    // (a) The reference: the render's sound and its stamps.
    const Run log_run =
        run({player, "--render", "log:" + dir + "/render.log", song}, dir + "/render-log.err");
    const Run wav_run =
        run({player, "--render", "wav:" + dir + "/render.wav", song}, dir + "/render-wav.err");
    if (log_run.status != 0 || wav_run.status != 0) {
        std::fprintf(stderr, "bench_heard: %s --render failed (see %s)\n", player.c_str(),
                     dir.c_str());
        return 2;
    }
    const Stamps stamps = read_log(dir + "/render.log");
    const Sound render = read_wav(dir + "/render.wav");
    if (!render.error.empty()) {
        std::fprintf(stderr, "bench_heard: %s\n", render.error.c_str());
        return 2;
    }
    const std::vector<int64_t> render_coarse = coarse_onsets(render);
    if (render_coarse.empty()) {
        std::fprintf(stderr, "bench_heard: no click in %s/render.wav\n", dir.c_str());
        return 2;
    }
    const std::vector<float> tmpl = click_template(render, render_coarse[0]);
    const std::vector<int64_t> reference = onsets(render, tmpl);

    // (b), (c) in real time, with the busy loops.
    const std::vector<pid_t> loops = start_busy(busy);
    Heard wav = play_into("wav:" + dir + "/realtime.wav", song, dir + "/realtime.wav",
                          dir + "/realtime.err");
    Heard log = play_into("log:" + dir + "/realtime.log", song, dir + "/realtime.log",
                          dir + "/realtime-log.err");
    const char* synth_env = std::getenv("BENCH_SYNTH");
    const std::string synth_value = synth_env != nullptr ? synth_env : "synth";
    Heard live = play_into(synth_value, song, dir + "/live.wav", dir + "/live.err");
    stop_busy(loops);
    for (Heard* h : {&wav, &live}) {
        if (!h->ran) continue;
        const std::string path = dir + (h == &wav ? "/realtime.wav" : "/live.wav");
        const Sound s = read_wav(path);
        if (!s.error.empty()) {
            h->ran = false;
            h->why = s.error;
            continue;
        }
        h->onsets = onsets(s, tmpl);
        const size_t common = std::min(s.mono.size(), render.mono.size());
        h->frames = s.mono.size();
        for (size_t i = 0; i < common; ++i)
            h->differing += s.mono[i] != render.mono[i] ? 1 : 0;
    }

    // The report.
    const double song_s =
        stamps.clicks_us.empty()
            ? 0
            : static_cast<double>(stamps.clicks_us.back() - stamps.first_us) / 1e6;
    std::printf("piece           %zu bytes of file, %zu MIDI bytes, %d clicks on channel %d over "
                "controllers and bends on 15 channels, %.1f s to the last click\n",
                piece.size(), stamps.bytes, clicks, click_channel + 1, song_s);
    std::printf("busy loops      %d on %u processors\n", busy, std::thread::hardware_concurrency());
    bool ok = true;
    const auto rate = static_cast<double>(render.rate);
    // The render's own placement: its onsets against the frames their stamps give, less the
    // least of them.
    if (stamps.clicks_us.size() != static_cast<size_t>(clicks) ||
        reference.size() != static_cast<size_t>(clicks)) {
        std::printf("render          %zu clicks stamped, %zu heard, of %d: MISMATCH\n",
                    stamps.clicks_us.size(), reference.size(), clicks);
        ok = false;
    } else {
        std::vector<double> placed;
        for (int k = 0; k < clicks; ++k) {
            const auto frame =
                static_cast<int64_t>((stamps.clicks_us[static_cast<size_t>(k)] - stamps.first_us) *
                                     static_cast<uint64_t>(render.rate) / 1'000'000);
            placed.push_back(static_cast<double>(reference[static_cast<size_t>(k)] - frame));
        }
        const double least = *std::min_element(placed.begin(), placed.end());
        for (double& p : placed)
            p -= least;
        const Summary pl = summary(placed);
        std::printf("render floor    onset against its stamp's frame, less the least: p50 %.0f  "
                    "p99 %.0f  max %.0f frames (max %.2f ms)\n",
                    pl.p50, pl.p99, pl.max, pl.max * 1000.0 / rate);
    }
    // The render's CPU over the song's length: about what the synthesis alone costs, which a
    // playback into a synthesizer may spend beside the log's figures.
    const double synthesis_pct =
        song_s > 0 ? 100.0 * static_cast<double>(wav_run.cpu_ns) / 1e9 / song_s : 0.0;
    std::printf("render cpu      %.2f s for %.1f s of song (%.1f%%: the synthesis without a "
                "clock to wait for)\n",
                static_cast<double>(wav_run.cpu_ns) / 1e9, song_s, synthesis_pct);
    constexpr double dispatcher_most_pct = 1.5; // of a core
    constexpr double process_most_pct = 3.0;    // beside the synthesis

    // The real-time log against the render's: every byte in order, and each deadline
    // against the render's, counted from the first byte.
    if (!log.ran) {
        std::printf("real-time log   did not run: %s\n", log.why.c_str());
        ok = false;
    } else {
        const Stamps rt = read_log(dir + "/realtime.log");
        size_t same = 0;
        while (same < rt.all.size() && same < stamps.all.size() &&
               rt.all[same].second == stamps.all[same].second)
            ++same;
        const bool bytes_ok = same == stamps.all.size() && rt.all.size() == stamps.all.size();
        long long slip_max = 0, slip_min = 0;
        size_t moved = 0;
        for (size_t k = 0; k < same && !rt.all.empty() && !stamps.all.empty(); ++k) {
            const long long slip =
                static_cast<long long>(rt.all[k].first - rt.all[0].first) -
                static_cast<long long>(stamps.all[k].first - stamps.all[0].first);
            slip_max = std::max(slip_max, slip);
            slip_min = std::min(slip_min, slip);
            moved += slip < -1 || slip > 1 ? 1 : 0; // the log keeps whole microseconds
        }
        std::printf("real-time log   dispatcher %s, played %.1f s; %zu bytes logged, %zu rendered, "
                    "%zu in order%s\n",
                    log.fig["scheduling"].c_str(), number(log.fig, "seconds"), rt.all.size(),
                    stamps.all.size(), same, bytes_ok ? ": none lost or reordered" : ": MISMATCH");
        std::printf(
            "  deadlines     from %lld to %lld us against the render's (from the first byte); "
            "%zu bytes moved by more than 1 us\n",
            slip_min, slip_max, moved);
        std::printf("  cpu           dispatcher thread %.2f%% of a core, process %.2f%% (without "
                    "the floor loop)\n",
                    number(log.fig, "dispatcher_pct"), number(log.fig, "process_pct"));
        std::printf("  bytes         %s dropped by the sink, %s restarts, %s periods merged into "
                    "a request held off\n",
                    log.fig["dropped"].c_str(), log.fig["restarts"].c_str(),
                    log.fig["merged"].c_str());
        const bool cpu_ok = number(log.fig, "dispatcher_pct") <= dispatcher_most_pct &&
                            number(log.fig, "process_pct") <= process_most_pct;
        const bool met = bytes_ok && moved == 0 && log.fig["dropped"] == "0" && cpu_ok;
        std::printf("  %s\n", met ? "targets met" : "TARGET MISSED");
        ok = ok && met;
    }

    for (Heard* h : {&wav, &live}) {
        const char* name = h == &wav ? "real-time wav" : "live synth";
        if (!h->ran) {
            std::printf("%-15s did not run: %s\n", name, h->why.c_str());
            if (h == &wav) ok = false;
            continue;
        }
        const size_t found = h->onsets.size();
        std::vector<double> diff;
        for (size_t k = 0; k < std::min(found, reference.size()); ++k)
            diff.push_back(static_cast<double>(h->onsets[k] - reference[k]));
        // The WAV starts at the first byte as the render's does: no offset. The live
        // synthesizer's file starts when its audio thread does: the offset is the median.
        double offset = 0;
        if (h == &live && !diff.empty()) {
            std::vector<double> sorted = diff;
            std::sort(sorted.begin(), sorted.end());
            offset = sorted[sorted.size() / 2];
        }
        std::vector<double> error;
        int off = 0, over_one = 0, over_two = 0;
        double earliest = 0, latest = 0;
        for (double d : diff) {
            earliest = std::min(earliest, d - offset);
            latest = std::max(latest, d - offset);
            const double e = std::fabs(d - offset);
            error.push_back(e);
            off += e != 0 ? 1 : 0;
            over_one += e > 64 ? 1 : 0;
            over_two += e > 128 ? 1 : 0;
        }
        const Summary es = summary(error);
        std::printf("%-15s dispatcher %s, played %.1f s; %zu of %d clicks heard\n", name,
                    h->fig["scheduling"].c_str(), number(h->fig, "seconds"), found, clicks);
        std::printf("  frame error   p50 %.0f  p99 %.0f  max %.0f frames (p99 %.2f ms) against the "
                    "render%s; %d off, %d over one block, %d over two\n",
                    es.p50, es.p99, es.max, es.p99 * 1000.0 / rate,
                    h == &live ? " after the median offset" : "", off, over_one, over_two);
        std::printf(
            "  signed        from %.0f to %.0f frames (negative: earlier than the render)\n",
            earliest, latest);
        std::printf("  samples       %zu frames against the render's %zu; %zu of those both have "
                    "differ\n",
                    h->frames, render.mono.size(), h->differing);
        if (h == &live)
            std::printf("  offset        %.0f frames (%.2f ms) from the file's start\n", offset,
                        offset * 1000.0 / rate);
        std::printf("  cpu           dispatcher thread %.2f%% of a core, process %.2f%% (without "
                    "the floor loop)\n",
                    pct_of(*h, "dispatcher_pct"), pct_of(*h, "process_pct"));
        std::printf("  hand-over us  p50 %.1f  p99 %.1f  max %.1f (the interrupts' bytes at the "
                    "sink against their deadlines, %s of them)\n",
                    number(h->fig, "handed_p50_us"), number(h->fig, "handed_p99_us"),
                    number(h->fig, "handed_max_us"), h->fig["handed"].c_str());
        if (h == &wav)
            std::printf("  slack         the latest hand-over used %.1f%% of the sink's %.0f ms "
                        "delay\n",
                        100.0 * std::max(0.0, number(h->fig, "handed_max_us")) / wav_sink_delay_us,
                        wav_sink_delay_us / 1000.0);
        if (h == &live && h->fig.count("live_callbacks") != 0)
            std::printf(
                "  live sink     delay %.0f ms, the most a byte used of it %.2f ms (%.1f%%); "
                "%s of %s bytes past their frame; %s callbacks of %s frames, the loop's "
                "period %.3f us, a callback at most %.1f us off it, %s loop restarts, %s moves of "
                "the song's grid (from %s to %s frames after the loop's line)\n",
                number(h->fig, "live_delay_us") / 1000.0,
                number(h->fig, "live_max_used_us") / 1000.0,
                100.0 * number(h->fig, "live_max_used_us") / number(h->fig, "live_delay_us"),
                h->fig["live_late"].c_str(), h->fig["live_messages"].c_str(),
                h->fig["live_callbacks"].c_str(), h->fig["live_period_frames"].c_str(),
                number(h->fig, "live_period_us"), number(h->fig, "live_max_jitter_us"),
                h->fig["live_loop_restarts"].c_str(), h->fig["live_grid_moves"].c_str(),
                h->fig["live_grid_least_after"].c_str(), h->fig["live_grid_most_after"].c_str());
        std::printf("  period floor  p50 %.1f  p99 %.1f  max %.1f us (%s wake-ups every 64 frames, "
                    "%s): p99 %.1f frames\n",
                    number(h->fig, "floor_p50_us"), number(h->fig, "floor_p99_us"),
                    number(h->fig, "floor_max_us"), h->fig["floor_wakeups"].c_str(),
                    h->fig["floor_realtime"] == "1" ? "SCHED_FIFO" : "normal",
                    number(h->fig, "floor_p99_us") * rate / 1e6);
        std::printf("  bytes         %s dropped by the sink, %s restarts, %s periods merged into "
                    "a request held off\n",
                    h->fig["dropped"].c_str(), h->fig["restarts"].c_str(),
                    h->fig["merged"].c_str());
        const bool all = found == static_cast<size_t>(clicks) && h->fig["dropped"] == "0";
        // The live synthesizer's p99 also within 1.25 times the host's wake-ups at the audio
        // period (its p99, in frames).
        const double floor_frames = number(h->fig, "floor_p99_us") * rate / 1e6;
        // Into a synthesizer the process may spend the synthesis beside the log's figures.
        const bool cpu_ok = pct_of(*h, "dispatcher_pct") <= dispatcher_most_pct &&
                            pct_of(*h, "process_pct") <= synthesis_pct + process_most_pct;
        const bool met =
            all && cpu_ok &&
            (h == &wav ? off == 0 : es.p99 <= 64 && es.p99 <= 1.25 * floor_frames && over_two == 0);
        std::printf("  %s\n", met ? "targets met" : "TARGET MISSED");
        ok = ok && met;
    }
    if (keep.empty()) std::filesystem::remove_all(dir, ec);
    std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
