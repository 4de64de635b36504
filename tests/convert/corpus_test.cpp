// Every format 0 file of the shared corpus: each output track holds exactly its
// channel's messages at their absolute times, metas and sysex land on the track of the
// last channel message, and the output loads as format 1 with sixteen tracks.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "convert_fixture.h"

namespace {

using CorpusTest = ConvertTest;

// One event with its absolute time in ticks and its bytes, the running status written
// out in front of a message that had none.
struct Event {
    uint64_t time;
    Bytes bytes;
    size_t stored; // bytes of the event as it stands in its track, without a delta time
    bool operator==(const Event& o) const { return time == o.time && bytes == o.bytes; }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    os << e.time << ":";
    for (unsigned char b : e.bytes) {
        os << ' ' << std::hex << static_cast<int>(b) << std::dec;
    }
    return os;
}

// A walker of its own over track data, with the system's length rules: lengths of up to
// four bytes for meta, sysex and F7 events, three bytes for F4 and F5, and two
// data bytes for every status but C0 to DF. Stops at FF 2F 00 or where an event is cut
// off by the end of the data.
class Walker {
  public:
    // legacy: the lengths as they were once read, two bytes at most for meta and sysex
    // events and one for F7, for telling which files hold longer ones.
    Walker(const unsigned char* p, const unsigned char* end, bool legacy = false)
        : p_(p), end_(end), legacy_(legacy) {}

    size_t left() const { return static_cast<size_t>(end_ - p_); }
    unsigned at(size_t i) const { return i < left() ? p_[i] : 0; }

    // The delta time at p, at most four bytes; false at the end of the data.
    bool delta(uint32_t* value) {
        if (left() == 0) return false;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned b = at(0);
            ++p_;
            v = v * 128 + (b & 0x7F);
            if (b < 0x80 || left() == 0) break;
        }
        *value = v;
        return true;
    }

    // The length bytes at p + i, at most four, and the length they give.
    size_t length_at(size_t i) const {
        size_t value = 0;
        size_t k = 0;
        do {
            value = value * 128 + (at(i + k) & 0x7F);
        } while (at(i + k++) >= 0x80 && k < 4);
        return k + value;
    }

    // The event at p; false at the end of the track.
    bool event(Bytes* bytes, unsigned* status) {
        if (left() == 0 || (at(0) == 0xFF && at(1) == 0x2F && at(2) == 0x00 && left() >= 3)) {
            return false;
        }
        size_t n;
        const unsigned b0 = at(0);
        bool running = false;
        if (legacy_ && b0 == 0xFF) {
            n = at(2) < 0x80 ? 3 + at(2) : 4 + (at(2) & 0x7F) * 128 + at(3);
        } else if (legacy_ && b0 == 0xF0) {
            n = at(1) < 0x80 ? 2 + at(1) : 3 + (at(1) & 0x7F) * 128 + at(2);
        } else if (legacy_ && b0 == 0xF7) {
            n = 2 + at(1);
        } else if (b0 == 0xFF) {
            n = 2 + length_at(2);
        } else if (b0 == 0xF0 || b0 == 0xF7) {
            n = 1 + length_at(1);
        } else if (b0 == 0xF4 || b0 == 0xF5) {
            n = 3;
        } else {
            if (b0 >= 0x80) {
                *status = b0;
            } else {
                running = true;
            }
            n = (running ? 0 : 1) + ((*status & 0xE0) == 0xC0 ? 1 : 2);
        }
        if (n > left()) return false;
        bytes->clear();
        if (running) bytes->push_back(static_cast<unsigned char>(*status));
        bytes->insert(bytes->end(), p_, p_ + n);
        p_ += n;
        return true;
    }

  private:
    const unsigned char* p_;
    const unsigned char* end_;
    bool legacy_;
};

// Where the source's end-of-track falls: the track of the last channel message, at the
// end-of-track's time; track -1 when the source has none.
struct Source_end {
    int track = -1;
    uint64_t time = 0;
};

// The source track split by hand: channel messages by channel, the other events to the
// track of the last channel message (0 before any), every event at its absolute time in the source.
std::vector<std::vector<Event>> expected_tracks(const unsigned char* p, const unsigned char* end,
                                                bool legacy = false, Source_end* ends = nullptr) {
    std::vector<std::vector<Event>> tracks(16);
    Walker w(p, end, legacy);
    uint32_t delta = 0;
    if (ends != nullptr) *ends = Source_end{};
    if (!w.delta(&delta)) return tracks;
    uint64_t time = delta;
    unsigned status = 0;
    int track = 0;
    Bytes bytes;
    for (;;) {
        // Only an event with a channel status byte of its own changes the track.
        const unsigned first = w.at(0);
        if (!w.event(&bytes, &status)) {
            if (ends != nullptr && w.left() >= 3 && first == 0xFF && w.at(1) == 0x2F &&
                w.at(2) == 0x00) {
                *ends = Source_end{track, time};
            }
            break;
        }
        if (first >= 0x80 && first < 0xF0) {
            track = static_cast<int>(first & 0x0F);
        }
        tracks[track].push_back({time, bytes, bytes.size() - (first < 0x80 ? 1 : 0)});
        if (!w.delta(&delta)) break;
        time += delta;
    }
    return tracks;
}

// The length of a track chunk that holds these events: shortest delta times, the events
// as stored, and end-of-track.
size_t chunk_length(const std::vector<Event>& events) {
    size_t n = 4;
    uint64_t last = 0;
    for (const Event& e : events) {
        n += vlq(static_cast<uint32_t>(e.time - last)).size() + e.stored;
        last = e.time;
    }
    return n;
}

// The bytes of a track chunk that holds these events: shortest delta times, the events
// as stored, and end-of-track at eot_time (at its last event when that is earlier).
Bytes track_bytes(const std::vector<Event>& events, uint64_t eot_time = 0) {
    Bytes out;
    uint64_t last = 0;
    for (const Event& e : events) {
        out = out + vlq(static_cast<uint32_t>(e.time - last));
        out.insert(out.end(), e.bytes.end() - static_cast<long>(e.stored), e.bytes.end());
        last = e.time;
    }
    return out + vlq(static_cast<uint32_t>(eot_time > last ? eot_time - last : 0)) +
           Bytes{0xFF, 0x2F, 0x00};
}

// One output track read back: every event with its absolute time; *closed when it ends
// with end-of-track, whose time goes to *eot_time.
std::vector<Event> output_track(const Bytes& data, bool* closed, uint64_t* eot_time) {
    std::vector<Event> events;
    Walker w(data.data(), data.data() + data.size());
    uint64_t time = 0;
    unsigned status = 0;
    uint32_t delta = 0;
    Bytes bytes;
    *closed = false;
    while (w.delta(&delta)) {
        time += delta;
        if (!w.event(&bytes, &status)) {
            *closed = w.left() == 3;
            *eot_time = time;
            break;
        }
        events.push_back({time, bytes, 0});
    }
    return events;
}

TEST_F(CorpusTest, EveryFormat0FileSplitsByChannel) {
    const std::filesystem::path corpus = SMF98_SOURCE_DIR "/../shared/corpus";
    if (!std::filesystem::is_directory(corpus)) {
        GTEST_SKIP() << "no corpus at " << corpus;
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus)) {
        if (e.is_regular_file() && e.path().extension() == ".mid") paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    int converted = 0;
    int past_limits = 0;
    int trailing_rest = 0;
    unsigned char* const own_work = F_buff;
    std::vector<unsigned char> wide_work;
    for (const auto& path : paths) {
        SCOPED_TRACE(path.filename().string());
        F_buff = own_work;
        reset_file_globals();
        std::filesystem::remove("out.mid");
        // Given a corpus file that loads as format 0 with a track
        if (get_file(path.c_str()) != 0 || Format != 0 || Src_top[0] == nullptr) continue;
        const Bytes source(Buffer_top, Buffer_top + Loaded_size);
        const size_t prefix = static_cast<size_t>(Header - Buffer_top);
        const uint16_t division = static_cast<uint16_t>(Division);
        Source_end source_end;
        const auto expected = expected_tracks(Src_top[0], Src_end[0], false, &source_end);
        // The track of the last channel message ends at the source's end-of-track time,
        // every other one at its last event.
        uint64_t eot_time[16];
        for (int k = 0; k < 16; ++k) {
            eot_time[k] = expected[k].empty() ? 0 : expected[k].back().time;
        }
        if (source_end.track >= 0) eot_time[source_end.track] = source_end.time;

        // When it is converted
        std::string error;
        const int result = convert_to_file("out.mid", &error);

        // Then a file with a channel of more than 65,535 bytes is refused for that reason
        std::vector<int> too_long;
        for (int k = 0; k < 16; ++k) {
            if (chunk_length(expected[k]) > 65535) too_long.push_back(k + 1);
        }
        if (!too_long.empty()) {
            EXPECT_EQ(result, -1);
            int track = 0;
            EXPECT_EQ(
                std::sscanf(error.c_str(), "track %d is over 65535 bytes: nothing written", &track),
                1)
                << error;
            EXPECT_NE(std::find(too_long.begin(), too_long.end(), track), too_long.end()) << error;
            EXPECT_FALSE(std::filesystem::exists("out.mid"));
            // Without smf98's limits, as smf98split splits it, it converts all the same
            wide_work.assign(1 << 20, 0);
            F_buff = wide_work.data();
            error.clear();
            ASSERT_EQ(convert_to_file("out.mid", &error, Split_limits{4096, 256, 0xFFFFFFFF}), 0)
                << error;
            ++past_limits;
        } else {
            ASSERT_EQ(result, 0) << error;
        }
        const Bytes out = read_bytes("out.mid");
        ++converted;
        if (source_end.track >= 0 && !expected[source_end.track].empty() &&
            source_end.time > expected[source_end.track].back().time) {
            ++trailing_rest;
        }

        // Converted either way, each track holds its channel's events at the source's
        // times, and ends with end-of-track, the song as long as the source
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(prefix)),
                  Bytes(source.begin(), source.begin() + static_cast<long>(prefix)));
        const std::vector<Bytes> chunks = track_chunks(out, prefix);
        ASSERT_EQ(chunks.size(), 16u);
        for (int k = 0; k < 16; ++k) {
            bool closed = false;
            uint64_t end_time = 0;
            const std::vector<Event> got = output_track(chunks[k], &closed, &end_time);
            EXPECT_EQ(got, expected[k]) << "track " << k;
            EXPECT_TRUE(closed) << "track " << k;
            EXPECT_EQ(end_time, eot_time[k]) << "track " << k;
        }
        // And a file that holds no length of more than two bytes, no F7 length of 128 or
        // more and no track that runs past its declared length converts byte for byte as
        // those lengths were once read: the walk by the old rules finds the same events
        const size_t declared = uint32_t{Src_top[0][-4]} << 24 | uint32_t{Src_top[0][-3]} << 16 |
                                uint32_t{Src_top[0][-2]} << 8 | Src_top[0][-1];
        const size_t loaded = static_cast<size_t>(Buffer_top + Loaded_size - Src_top[0]);
        if (expected_tracks(Src_top[0], Src_top[0] + std::min(declared, loaded), true) ==
            expected) {
            for (int k = 0; k < 16; ++k) {
                EXPECT_EQ(chunks[k], track_bytes(expected[k], eot_time[k])) << "track " << k;
            }
        }
        // And the output loads as format 1 with sixteen tracks and the same division
        ASSERT_EQ(get_file("out.mid"), 0);
        EXPECT_EQ(Format, 1);
        EXPECT_EQ(static_cast<uint16_t>(Division), division);
        EXPECT_EQ(Header, Buffer_top + prefix);
        for (int k = 0; k < 16; ++k) {
            EXPECT_NE(Src_top[k], nullptr) << "track " << k;
        }
    }
    EXPECT_GT(converted, 40);
    EXPECT_GE(past_limits, 1);
    EXPECT_GE(trailing_rest, 2); // songs that end on a rest
    F_buff = own_work;
}

} // namespace
