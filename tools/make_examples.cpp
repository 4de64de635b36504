// Writes a folder of small example MIDI files to try smf98 and smf98play on:
// format 0 pieces on several channels, a format 1 file, a file that is not MIDI,
// and a sub-directory with a long file name.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/output_file.h"
#include "platform/text/error_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Splits v into 7-bit groups, lowest first, then sends them out in reverse with bit 7 set on all
// but the last byte. For 480 (0x1E0) tmp holds 0x60, 0x03 and the output is 0x83 0x60. Four groups
// are the limit, so v must stay below 2^28.
void put_vlq(Bytes& out, uint32_t v) {
    uint8_t tmp[4];
    int n = 0;
    // The body runs before the test so that zero still produces one byte, 0x00.
    do {
        tmp[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v && n < 4);
    while (n > 1)
        out.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    out.push_back(tmp[0]);
}

// Appends the low n bytes of v, highest first: the value 96 with n = 2 becomes 0x00 0x60.
void put_be(Bytes& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A track under construction: events at absolute times, in order.
struct Track {
    Bytes data;
    uint32_t now = 0;
    // Events carry the distance from the previous one, so times must never go backwards: the
    // subtraction is unsigned and would wrap to a huge delta.
    void at(uint32_t time, std::initializer_list<uint8_t> event) {
        put_vlq(data, time - now);
        now = time;
        data.insert(data.end(), event);
    }
    // The tempo is stored in three bytes, so it must fit 24 bits: 500000 is 0x07A120 and goes out
    // as 07 A1 20.
    void tempo(uint32_t time, uint32_t us_per_quarter) {
        at(time, {0xFF, 0x51, 0x03, static_cast<uint8_t>(us_per_quarter >> 16),
                  static_cast<uint8_t>(us_per_quarter >> 8), static_cast<uint8_t>(us_per_quarter)});
    }
    // Repeats the time bookkeeping of at(), whose initializer list can't take text of varying
    // length. The length is written as one byte, so the text must stay under 128 bytes: a set top
    // bit would read as a longer number.
    void name(uint32_t time, const std::string& text) {
        put_vlq(data, time - now);
        now = time;
        data.insert(data.end(), {0xFF, 0x03, static_cast<uint8_t>(text.size())});
        data.insert(data.end(), text.begin(), text.end());
    }
    Bytes chunk() const {
        Bytes out = {'M', 'T', 'r', 'k'};
        // The extra 4 counts the end-of-track event appended below. That event stays out of data,
        // so chunk() leaves the track unchanged and can be called again.
        put_be(out, static_cast<uint32_t>(data.size() + 4), 4);
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
        return out;
    }
};

// A note list merged into one time-ordered format 0 track.
struct Note {
    uint32_t start, length;
    uint8_t channel, key, velocity;
};

Track merge(const std::vector<Note>& notes,
            const std::vector<std::pair<uint8_t, uint8_t>>& programs, uint32_t us_per_quarter,
            const std::string& title) {
    struct Ev {
        uint32_t time;
        // Breaks ties at the same tick: note-offs (0) go before note-ons (1). Otherwise a key
        // struck again just as its earlier note ends would be silenced at once.
        int order;
        uint8_t b0, b1, b2;
    };
    std::vector<Ev> evs;
    for (const Note& n : notes) {
        evs.push_back({n.start, 1, static_cast<uint8_t>(0x90 | n.channel), n.key, n.velocity});
        evs.push_back({n.start + n.length, 0, static_cast<uint8_t>(0x80 | n.channel), n.key, 0x40});
    }
    // The stable sort keeps events that tie on both time and order as they were listed, so the
    // output bytes are the same on every run.
    std::stable_sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) {
        return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    Track t;
    t.name(0, title);
    t.tempo(0, us_per_quarter);
    for (auto [channel, program] : programs)
        t.at(0, {static_cast<uint8_t>(0xC0 | channel), program});
    // Zero can't equal a status byte, which has its top bit set, so the first note event is
    // written in full.
    uint8_t running = 0;
    for (const Ev& e : evs) {
        if (e.b0 == running) {
            // Three chord notes on channel 1 write 0x91 once, then only key and velocity. This
            // holds because nothing but channel events is added in this loop; a meta event here
            // would cancel running status, and running would have to be reset.
            t.at(e.time, {e.b1, e.b2}); // running status, as files in the wild use it
        } else {
            t.at(e.time, {e.b0, e.b1, e.b2});
            running = e.b0;
        }
    }
    return t;
}

// Builds the header chunk, whose body is 6 bytes as three 16-bit fields, then appends the tracks
// in order. Format 0 calls for exactly one track, which is left to the caller.
Bytes file(int format, uint16_t division, const std::vector<Track>& tracks) {
    Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    put_be(out, static_cast<uint32_t>(format), 2);
    put_be(out, static_cast<uint32_t>(tracks.size()), 2);
    put_be(out, division, 2);
    for (const Track& t : tracks) {
        Bytes c = t.chunk();
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// Writes one example as every output file is written: the target checked first, the bytes
// in place only when whole. False with a line naming the file and the reason.
bool write(const std::filesystem::path& path, const Bytes& bytes) {
    std::string reason;
    platform::OutputFile* out = platform::output_open(path.string(), &reason);
    if (out != nullptr) {
        const int fd = platform::output_fd(out);
        size_t done = 0;
        while (done < bytes.size()) {
            // A write may accept only part of the buffer, so each turn resumes at done. An
            // interrupted call is retried; zero or any other error ends the loop with done short
            // of the size.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done < bytes.size()) {
            // A write returning zero need not set errno, so EIO stands in when there is no code to
            // report.
            reason = platform::error_text(errno != 0 ? errno : EIO);
            platform::output_abort(out);
        } else if (platform::output_commit(out, &reason) == 0) {
            return true;
        }
    }
    std::fprintf(stderr, "smf98examples: can't write %s: %s\n", path.c_str(), reason.c_str());
    return false;
}

std::vector<Note> scale() {
    std::vector<Note> notes;
    const uint8_t keys[] = {60, 62, 64, 65, 67, 69, 71, 72};
    notes.reserve(8);
    // Notes start 96 ticks apart, one quarter at a division of 96, and sound for 90, leaving a
    // 6-tick gap before the next.
    for (int i = 0; i < 8; ++i)
        notes.push_back({uint32_t(i) * 96, 90, 0, keys[i], 100});
    return notes;
}

std::vector<Note> band(int bars) {
    std::vector<Note> notes;
    const uint8_t chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    const uint8_t melody[8] = {72, 71, 69, 67, 69, 71, 72, 74};
    for (int bar = 0; bar < bars; ++bar) {
        // 384 ticks make a bar of four quarters at a division of 96.
        uint32_t t0 = uint32_t(bar) * 384;
        const uint8_t* c = chords[bar % 4];
        for (int k = 0; k < 3; ++k)
            notes.push_back({t0, 370, 1, c[k], 80});            // piano
        notes.push_back({t0, 180, 2, uint8_t(c[0] - 24), 100}); // bass
        // Seven semitones above the first bass note: for a chord on 60 the pair is 36 and 43.
        notes.push_back({t0 + 192, 180, 2, uint8_t(c[0] - 17), 100});
        for (int b = 0; b < 8; ++b) {
            notes.push_back({t0 + uint32_t(b) * 48, 40, 9, 42, 70});                    // hi-hat
            // The melody starts one step later in each bar: bar 0 opens on 72, bar 1 on 71. It
            // wraps after eight.
            notes.push_back({t0 + uint32_t(b) * 48, 46, 0, melody[(b + bar) % 8], 96}); // lead
        }
        notes.push_back({t0, 40, 9, 36, 110});       // kick
        notes.push_back({t0 + 192, 40, 9, 38, 110}); // snare
    }
    return notes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: smf98examples FOLDER\n");
        return 2;
    }
    namespace fs = std::filesystem;
    fs::path dir = argv[1];
    // Every target that can be checked is checked before anything is written or made.
    for (const char* name : {"SCALE.MID", "BAND.MID", "TWOTRK.MID", "NOTMIDI.MID"}) {
        platform::OutputTarget target;
        std::string reason;
        // A folder that doesn't exist yet has nothing in it to check, so the test is skipped and
        // the folder is made below.
        if (fs::is_directory(dir) &&
            !platform::output_check((dir / name).string(), &target, &reason)) {
            std::fprintf(stderr, "smf98examples: can't write %s: %s\n", (dir / name).c_str(),
                         reason.c_str());
            return 1;
        }
    }
    std::error_code ec;
    // Creates the main folder along with MORE, so it must come before the first write. Folders
    // that already exist are not an error.
    fs::create_directories(dir / "MORE", ec);
    if (ec) {
        std::fprintf(stderr, "smf98examples: can't create %s: %s\n", dir.c_str(),
                     ec.message().c_str());
        return 1;
    }
    Track two_a = merge(scale(), {{0, 0}}, 500000, "Scale, track 1");
    Track two_b = merge(scale(), {{1, 24}}, 500000, "Scale, track 2");
    // The chain stops at the first failure: files already written stay, later ones are not
    // attempted.
    bool ok =
        write(dir / "SCALE.MID",
              file(0, 96, {merge(scale(), {{0, 0}}, 500000, "C major scale")})) &&
        write(dir / "BAND.MID",
              file(0, 96, {merge(band(16), {{0, 80}, {1, 0}, {2, 33}}, 461538, "Band in four")})) &&
        write(dir / "TWOTRK.MID", file(1, 96, {two_a, two_b})) &&
        write(dir / "NOTMIDI.MID", Bytes{'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'}) &&
        write(dir / "MORE" / "Long band name.mid",
              file(0, 480, {merge(band(4), {{0, 11}, {1, 4}, {2, 32}}, 600000, "Slow band")}));
    return ok ? 0 : 1;
}
