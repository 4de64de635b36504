// A 64 MiB format 1 file in smf98play: the time from the key that plays it to its first
// MIDI byte (the load, the priming of every track, the first tick), the time until the
// status line's song map is made, and the process's peak memory against the file's size.
// In process, on the real clock, through the whole machine into the log sink.
//
//   bench_big_file [TRACKS]     (default 64 tracks, the file exactly 64 MiB)
//
// Exit status 0 when the peak memory stays within twice the file's size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_smf.h"
#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "platform/pc9801/pc9801.h"
#include "player/player.h"
#include "smf/smf.h"
#include "smf98/startup.h"
#include "smf98play/status.h"
#include "ui/status_line.h"
#include "ui/ui.h"

namespace {

using bench::Bytes;
using bench::put_be;
using bench::put_vlq;
using Clock = std::chrono::steady_clock;

constexpr size_t File_size = 64u * 1024 * 1024; // smf98play's limit

// tracks tracks of notes filling exactly File_size bytes: each a note on and off a tick
// apart under running status, the last track topped up with a text event.
Bytes make_file(int tracks) {
    Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(file, static_cast<uint32_t>(tracks), 2);
    put_be(file, 480, 2);
    const size_t per_track = (File_size - file.size()) / static_cast<size_t>(tracks) - 8;
    for (int t = 0; t < tracks; ++t) {
        const bool last = t == tracks - 1;
        const size_t want = last ? File_size - file.size() - 8 : per_track;
        Bytes data;
        const auto ch = static_cast<unsigned char>(t % 16);
        data.insert(data.end(), {0x01, static_cast<unsigned char>(0x90 | ch), 60, 64});
        // 8 bytes a note: on and off by running status, a tick each.
        while (data.size() + 8 + 4 + 16 < want) {
            const auto key = static_cast<unsigned char>(36 + data.size() / 8 % 48);
            data.insert(data.end(), {0x01, key, 0x40, 0x01, key, 0x00, 0x00, 0x00});
        }
        const size_t left = want - data.size() - 4; // room for the end of track
        if (left >= 5) {
            // A text event of the rest: 0x00 0xFF 0x01, its length, its bytes.
            size_t text = left - 4;
            Bytes length;
            put_vlq(length, static_cast<uint32_t>(text));
            text = left - 3 - length.size();
            length.clear();
            put_vlq(length, static_cast<uint32_t>(text));
            data.insert(data.end(), {0x00, 0xFF, 0x01});
            data.insert(data.end(), length.begin(), length.end());
            data.insert(data.end(), text, 'x');
        }
        while (data.size() + 4 < want)
            data.push_back(0x00); // pads a last delta time: 0x00 0x00 ... never read twice
        data.insert(data.end(), {0x00, 0xFF, 0x2F, 0x00});
        bench::put_track_chunk(file, data);
    }
    return file;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const int tracks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
    std::error_code ec;
    const std::string folder = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    const std::string song = folder + "/smf98-bench-big-" + std::to_string(::getpid()) + ".mid";
    const std::string log = folder + "/smf98-bench-big-" + std::to_string(::getpid()) + ".log";
    // Made in a child, so that its memory does not count in this process's peak.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const Bytes file = make_file(tracks);
        std::ofstream(song, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        std::printf("file: %zu bytes, %d tracks\n", file.size(), tracks);
        std::fflush(stdout);
        ::_exit(0);
    }
    int child_status = 0;
    if (child < 0 || ::waitpid(child, &child_status, 0) != child || child_status != 0) return 2;
    const long before_kib = peak_kib();

    ::setenv("SMF98_MIDI_OUT", ("log:" + log).c_str(), 1);
    std::string error;
    if (alloc_buffers("bench_big_file") != 0 || platform::machine_start(&error) != 0) {
        std::fprintf(stderr, "bench_big_file: %s\n", error.c_str());
        return 2;
    }
    platform::console_start_headless();
    choose_interface(false);

    // The key: smf98play loads the file and plays it at once (a FILE given, or RETURN
    // then s), then makes its status line.
    const uint64_t key_us = platform::clock_now_us();
    const auto key = Clock::now();
    if (load_play_file(song.c_str()) != 0) {
        std::fprintf(stderr, "bench_big_file: the load failed: %s\n", load_reason().c_str());
        return 2;
    }
    const auto loaded = Clock::now();
    song_status_forget();
    restart_play();
    const auto started = Clock::now();
    const Song_status s = song_status();
    const auto mapped = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    restore_timer();
    notes_off();
    platform::machine_stop(); // closes the log
    const long peak = peak_kib();

    uint64_t first_us = 0; // the first line's first column: the first byte's time
    std::ifstream(log) >> first_us;
    std::remove(log.c_str());
    std::remove(song.c_str());
    free_buffers();

    const double size_kib = double(File_size) / 1024;
    std::printf("load: %.1f ms (buffer %ld bytes), start of every track: %.1f ms\n",
                ms(loaded - key), Buffer_bytes, ms(started - loaded));
    std::printf("key to first MIDI byte: %.1f ms\n",
                first_us > key_us ? double(first_us - key_us) / 1000 : -1.0);
    std::printf("song map for the status line: %.1f ms (%d tracks, length %s)\n",
                ms(mapped - started), s.tracks, format_time(s.length_us).c_str());
    std::printf("peak memory: %.1f MiB, %.2f times the file (%.1f MiB before the load)\n",
                double(peak) / 1024, double(peak) / size_kib, double(before_kib) / 1024);
    return double(peak) <= 2.0 * size_kib ? 0 : 1;
}
