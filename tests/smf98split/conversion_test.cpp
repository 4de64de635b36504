// smf98split's conversions beside smf98's split: the merge into one track (its order at
// one tick, running status, what it keeps), format 1 input split after a merge, the
// tempo map in a track of its own, the track chunks found past other chunks, cut-off
// tracks, the names of a format 1 file's tracks, the tracks left out, and the figures of -v.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "convert/convert_fixture.h"
#include "smf98split/conversion.h"
#include "support/smf_reference.h"

namespace {

// Files loaded as smf98split loads them: every track chunk, other chunks stepped over.
class LayoutTest : public ConvertTest {
  protected:
    void load(const Bytes& file, const std::string& name = "in.mid") {
        write_bytes(name, file);
        ASSERT_TRUE(load_smf(name.c_str(), split_load_limits(Read_limit)).loaded());
    }
    // The loaded file merged into one track, and with a name written there too.
    void merge(Converted* c, const char* name = nullptr) {
        std::string error;
        Convert_options options;
        options.format = 0;
        ASSERT_EQ(convert_loaded(options, c, &error), 0) << error;
        if (name != nullptr) {
            ASSERT_EQ(write_chunks(*c, name, &error), 0) << error;
        }
    }
};

Bytes chunk_bytes(const Converted& c, size_t i) {
    return Bytes(c.chunks[i].data, c.chunks[i].data + c.chunks[i].size);
}

struct Merge_case {
    const char* what;
    Bytes file;   // the whole input file
    Bytes merged; // the one track's data expected
};

TEST_F(LayoutTest, MergeOrdersByTimeAndByTrackAtOneTick) {
    const Bytes tempo{0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    const Merge_case cases[] = {
        {"events of one tick in track order, one end-of-track at the latest end",
         cat({mthd(1, 3, 96), mtrk(Bytes{0x00} + tempo + Bytes{0x60, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0x91, 0x40, 0x40, 0x60, 0x81, 0x40, 0x40, 0x30, 0xFF, 0x2F, 0x00})}),
         Bytes{0x00} + tempo + Bytes{0x00, 0x90, 0x3C, 0x40, 0x00, 0x91, 0x40, 0x40, 0x60, 0x80,
                                     0x3C, 0x40, 0x00, 0x81, 0x40, 0x40, 0x30, 0xFF, 0x2F, 0x00}},
        {"a later track's event at one tick never goes before an earlier track's",
         cat({mthd(1, 2, 96), mtrk({0x10, 0x92, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x10, 0x93, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         {0x10, 0x92, 0x3C, 0x40, 0x00, 0x93, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
        {"running status is written out where another track's status came between",
         cat({mthd(1, 2, 96),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x10, 0x3E, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x08, 0x91, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         {0x00, 0x90, 0x3C, 0x40, 0x08, 0x91, 0x40, 0x40, 0x08, 0x90, 0x3E, 0x40, 0x00, 0xFF, 0x2F,
          0x00}},
        {"after a meta or sysex the next message gets its status byte; both kept",
         smf0({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x01, 0x41, 0x00, 0x3E, 0x40, 0x00, 0xF0,
               0x02, 0x7E, 0xF7, 0x00, 0x3F, 0x40, 0x00, 0xF7, 0x01, 0x01, 0x00, 0xFF, 0x2F, 0x00}),
         {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x01, 0x41, 0x00,
          0x90, 0x3E, 0x40, 0x00, 0xF0, 0x02, 0x7E, 0xF7, 0x00, 0x90,
          0x3F, 0x40, 0x00, 0xF7, 0x01, 0x01, 0x00, 0xFF, 0x2F, 0x00}},
        {"data bytes with no status in their track are left out once a status is written, "
         "a meta after it too",
         cat({mthd(1, 2, 96),
              mtrk({0x00, 0xC0, 0x05, 0x00, 0xFF, 0x01, 0x01, 0x41, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x10, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         {0x00, 0xC0, 0x05, 0x00, 0xFF, 0x01, 0x01, 0x41, 0x10, 0xFF, 0x2F, 0x00}},
        {"and kept while none is, after a meta too",
         cat({mthd(1, 2, 96), mtrk({0x00, 0xFF, 0x01, 0x01, 0x41, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x10, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         {0x00, 0xFF, 0x01, 0x01, 0x41, 0x10, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
        {"format 0 gives its events back, its first delta time and trailing rest kept",
         smf0({0x60, 0xFF, 0x03, 0x02, 'A', 'B', 0x00, 0xC0, 0x05, 0x10, 0x90, 0x3C, 0x40, 0x60,
               0xFF, 0x2F, 0x00}),
         {0x60, 0xFF, 0x03, 0x02, 'A', 'B', 0x00, 0xC0, 0x05, 0x10, 0x90, 0x3C, 0x40, 0x60, 0xFF,
          0x2F, 0x00}},
        {"a first delta time of five bytes is read whole, as the split and the player read it",
         smf0({0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00, 0x00, 0xFF, 0x2F,
               0x00}),
         {0x00, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}},
        {"a first delta time past 28 bits keeps its value, in the five bytes it needs",
         smf0({0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
         {0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
        {"a gap past a delta time's reach, to another track's first event, goes on through "
         "empty texts, and the message after them gets its status byte",
         cat({mthd(1, 2, 96), mtrk({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk(vlq(2 * 0x0FFFFFFF + 5) + Bytes{0x90, 0x3E, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         {0x00, 0x90, 0x3C, 0x40, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00, 0xFF, 0xFF,
          0xFF, 0x7F, 0xFF, 0x01, 0x00, 0x05, 0x90, 0x3E, 0x40, 0x00, 0xFF, 0x2F, 0x00}},
        {"a gap of exactly a delta time's reach needs none",
         cat({mthd(1, 2, 96), mtrk({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk(vlq(0x0FFFFFFF) + Bytes{0x91, 0x3E, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         {0x00, 0x90, 0x3C, 0x40, 0xFF, 0xFF, 0xFF, 0x7F, 0x91, 0x3E, 0x40, 0x00, 0xFF, 0x2F,
          0x00}},
        {"a rest past a delta time's reach to the latest track's end",
         cat({mthd(1, 2, 96), mtrk({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk(vlq(0x0FFFFFFF + 1) + Bytes{0xFF, 0x2F, 0x00})}),
         {0x00, 0x90, 0x3C, 0x40, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00, 0x01, 0xFF, 0x2F,
          0x00}},
        {"track names of every track kept; a track without end-of-track ends at its last event",
         cat({mthd(1, 2, 96), mtrk({0x00, 0xFF, 0x03, 0x01, 'A', 0x20, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0xFF, 0x03, 0x01, 'B', 0x40, 0x90, 0x3C, 0x40})}),
         {0x00, 0xFF, 0x03, 0x01, 'A', 0x00, 0xFF, 0x03, 0x01, 'B', 0x40, 0x90, 0x3C, 0x40, 0x00,
          0xFF, 0x2F, 0x00}},
    };
    for (const Merge_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given the file
        load(Bytes{'p', 'r'} + c.file);
        // When it is merged and written
        Converted converted;
        ASSERT_NO_FATAL_FAILURE(merge(&converted, "out.mid"));
        // Then the file is the prefix, a format 0 header with one track and the division,
        // and the merged track
        const Bytes division(c.file.begin() + 12, c.file.begin() + 14);
        const Bytes head{'p', 'r', 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
        EXPECT_EQ(read_bytes("out.mid"), head + division + mtrk(c.merged));
    }
}

// The channel messages a reader hears, each with its tick.
std::vector<std::pair<uint64_t, Bytes>> heard_messages(const Bytes& file) {
    std::vector<std::pair<uint64_t, Bytes>> out;
    for (const testsupport::Reference_message& m : testsupport::reference_play(file))
        out.emplace_back(m.tick, m.bytes);
    return out;
}

// The longest delta time after an event.
constexpr uint32_t reach = 0x0FFFFFFF;

// A format 1 file of tracks far apart: more than three delta times' reach from the first
// track's last event to the second's first, a third track stepping a whole reach at a
// time, and a fourth that only ends, more than a reach after the last event (the first
// event at tick 1, which the reference reader plays as it is written).
Bytes far_apart_tracks() {
    return cat(
        {mthd(1, 4, 96), mtrk({0x01, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         mtrk(vlq(3 * reach + 100) +
              Bytes{0x91, 0x40, 0x40, 0x83, 0x60, 0x40, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
         mtrk(vlq(3 * reach + 200) + cat({Bytes{0xC2, 0x05}, vlq(reach), Bytes{0x92, 0x41, 0x40},
                                          vlq(reach), Bytes{0x41, 0x00}, end_of_track()})),
         mtrk(vlq(6 * reach + 300) + Bytes{0xFF, 0x2F, 0x00})});
}

TEST_F(LayoutTest, AMergeKeepsEveryEventsTimeAcrossGapsPastADeltaTimesReach) {
    // Given the file of tracks far apart
    const Bytes file = far_apart_tracks();
    load(file);
    // When it is merged into format 0 and written
    Converted c;
    ASSERT_NO_FATAL_FAILURE(merge(&c, "out.mid"));
    // Then a reader of the output hears every message at the tick the input has it
    EXPECT_EQ(heard_messages(read_bytes("out.mid")), heard_messages(file));
    // and every delta time after an event holds four bytes at most: the track walks whole
    // with the input's events, and ends at the input's latest end
    ASSERT_EQ(c.chunks.size(), 1u);
    Track_walk walk(c.chunks[0].data, c.chunks[0].data + c.chunks[0].size);
    Walk_event ev{};
    size_t fillers = 0, events = 0;
    while (walk.next(&ev)) {
        ++events;
        if (ev.size == 3 && ev.at[0] == 0xFF && ev.at[1] == 0x01 && ev.at[2] == 0x00) ++fillers;
    }
    EXPECT_TRUE(walk.at_end_of_track());
    EXPECT_EQ(walk.time(), 6 * uint64_t{reach} + 300);
    // with as few empty texts as the gaps need (three, then one before the end), counted
    // and said on one line
    EXPECT_EQ(fillers, 4u);
    EXPECT_EQ(events, 7u + fillers);
    EXPECT_EQ(c.gap_fillers, 4);
    EXPECT_EQ(gap_message(c),
              "a gap between two events is longer than a delta time holds (268,435,455 ticks): "
              "4 empty text events (FF 01 00) carry it on, every event at its time");
}

TEST_F(LayoutTest, EverySplitKeepsEveryEventsTimeAcrossGapsPastADeltaTimesReach) {
    // Given the file of tracks far apart, whose channels' tracks have gaps of more than a
    // delta time's reach before their first events, between them and before the end
    const Bytes file = far_apart_tracks();
    for (const bool conductor : {false, true}) {
        for (const bool omit_empty : {false, true}) {
            SCOPED_TRACE(std::string(conductor ? "conductor " : "") +
                         (omit_empty ? "omit-empty" : ""));
            load(file);
            // When it is split and written
            Converted c;
            std::string error;
            Convert_options options;
            options.conductor = conductor;
            options.omit_empty = omit_empty;
            ASSERT_EQ(convert_loaded(options, &c, &error), 0) << error;
            ASSERT_EQ(write_chunks(c, "out.mid", &error), 0) << error;
            // Then a reader hears every message at its tick, every track's delta times of
            // four bytes at most (each track walks whole), the song as long as before
            EXPECT_EQ(heard_messages(read_bytes("out.mid")), heard_messages(file));
            uint64_t end = 0;
            for (const Converted::Chunk& chunk : c.chunks) {
                Track_walk walk(chunk.data, chunk.data + chunk.size);
                Walk_event ev{};
                while (walk.next(&ev)) {
                }
                EXPECT_TRUE(walk.at_end_of_track());
                end = std::max(end, walk.time());
            }
            EXPECT_EQ(end, 6 * uint64_t{reach} + 300);
            EXPECT_GT(c.gap_fillers, 0);
            EXPECT_NE(gap_message(c), "");
        }
    }
}

TEST_F(LayoutTest, Format1IsMergedThenSplitAsFormat0) {
    // Given a format 1 file: a tempo track, and channels 1 and 2 in tracks of their own,
    // the song ending on channel 2's track 0x30 ticks after its last note
    load(cat({mthd(1, 3, 96),
              mtrk({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x10, 0x91, 0x40, 0x40, 0x60, 0x81, 0x40, 0x40, 0x30, 0xFF, 0x2F, 0x00})}));
    // When it is split
    Converted c;
    std::string error;
    ASSERT_EQ(convert_loaded(Convert_options{}, &c, &error), 0) << error;
    // Then the tracks are those of the merged song split by channel, the tempo with the
    // first channel as a format 0 file has it, and the end on channel 2's track
    ASSERT_EQ(c.format, 1);
    ASSERT_EQ(c.chunks.size(), 16u);
    EXPECT_EQ(chunk_bytes(c, 0), (Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C,
                                        0x40, 0x60, 0x90, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(chunk_bytes(c, 1),
              (Bytes{0x10, 0x91, 0x40, 0x40, 0x60, 0x81, 0x40, 0x40, 0x30, 0xFF, 0x2F, 0x00}));
    for (size_t k = 2; k < 16; ++k) {
        EXPECT_EQ(chunk_bytes(c, k), end_of_track()) << "track " << k;
    }
    EXPECT_EQ(converted_summary(c), "ch1 2 ch2 2, conductor 0, chunks passed over 0");
}

TEST_F(LayoutTest, ASplitOfFormat1KeepsASongsLeadingRest) {
    // Given a format 1 file whose every track starts at tick 96: a tempo track, and a note
    // from 96 to 192 on channel 1
    const Bytes tempo{0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
    load(cat({mthd(1, 2, 96), mtrk(Bytes{0x60} + tempo + Bytes{0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x60, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}));
    for (const bool conductor : {false, true}) {
        SCOPED_TRACE(conductor ? "with the tempo map in a track of its own" : "by channel only");
        // When it is split
        Converted c;
        std::string error;
        Convert_options options;
        options.conductor = conductor;
        ASSERT_EQ(convert_loaded(options, &c, &error), 0) << error;
        // Then the tempo and the note stay at their ticks, each track's first delta time
        // reaching its first event
        const Bytes note{0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
        ASSERT_EQ(c.chunks.size(), conductor ? 17u : 16u);
        if (conductor) {
            EXPECT_EQ(chunk_bytes(c, 0), Bytes{0x60} + tempo + end_of_track());
            EXPECT_EQ(chunk_bytes(c, 1), Bytes{0x60} + note);
        } else {
            EXPECT_EQ(chunk_bytes(c, 0), Bytes{0x60} + tempo + Bytes{0x00} + note);
        }
        for (size_t k = conductor ? 2 : 1; k < c.chunks.size(); ++k) {
            EXPECT_EQ(chunk_bytes(c, k), end_of_track()) << "track " << k;
        }
    }
}

// Whether the chunk's data holds these bytes in a row.
bool holds(const Bytes& chunk, const Bytes& part) {
    return std::search(chunk.begin(), chunk.end(), part.begin(), part.end()) != chunk.end();
}

// The first n bytes of a chunk's data (all of it when shorter).
Bytes start_of(const Bytes& chunk, size_t n) {
    return Bytes(chunk.begin(), chunk.begin() + static_cast<long>(std::min(n, chunk.size())));
}

// The events in the converted chunks, their end-of-tracks not counted.
long events_in(const Converted& c) {
    long events = 0;
    for (const Converted::Chunk& chunk : c.chunks) {
        Track_walk walk(chunk.data, chunk.data + chunk.size);
        Walk_event ev{};
        while (walk.next(&ev))
            ++events;
    }
    return events;
}

TEST_F(LayoutTest, AFormat1TracksNamesGoToTheTrackOfItsFirstChannelMessage) {
    // Given a format 1 file: a first track named "Song" with the tempo, then tracks named
    // "up" (with an instrument name) on channel 1, "down" on channel 2 and "D" on
    // channel 10, every name at tick 0, each track's first note later than the one before
    const Bytes song{'S', 'o', 'n', 'g'}, up{'u', 'p'}, down{'d', 'o', 'w', 'n'};
    const Bytes name_song = Bytes{0xFF, 0x03, 0x04} + song;
    const Bytes name_up = Bytes{0xFF, 0x03, 0x02} + up;
    const Bytes instrument{0xFF, 0x04, 0x01, 'P'};
    const Bytes name_down = Bytes{0xFF, 0x03, 0x04} + down;
    const Bytes name_drums{0xFF, 0x03, 0x01, 'D'};
    const Bytes file =
        cat({mthd(1, 4, 96),
             mtrk(Bytes{0x00} + name_song + Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20} +
                  end_of_track()),
             mtrk(Bytes{0x00} + name_up + Bytes{0x00} + instrument +
                  Bytes{0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x40} + end_of_track()),
             mtrk(Bytes{0x00} + name_down + Bytes{0x10, 0x91, 0x30, 0x40, 0x60, 0x81, 0x30, 0x40} +
                  end_of_track()),
             mtrk(Bytes{0x00} + name_drums + Bytes{0x20, 0x99, 0x24, 0x40, 0x10, 0x89, 0x24, 0x40} +
                  end_of_track())});
    const struct {
        const char* what;
        bool conductor;
        bool omit_empty;
        std::vector<int> channels; // what each chunk holds (-1: the conductor)
        size_t song_at;            // the chunk that holds "Song"
        size_t up_at, down_at, drums_at;
        std::string summary;
    } cases[] = {
        {"sixteen tracks",
         false,
         false,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         0,
         0,
         1,
         9,
         "ch1 2 ch2 2 ch10 2, conductor 0, chunks passed over 0"},
        {"with the conductor",
         true,
         false,
         {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         0,
         1,
         2,
         10,
         "ch1 2 ch2 2 ch10 2, conductor 2, chunks passed over 0"},
        {"empty tracks left out",
         false,
         true,
         {0, 1, 9},
         0,
         0,
         1,
         2,
         "ch1 2 ch2 2 ch10 2, conductor 0, chunks passed over 0, tracks 1 ch1, 2 ch2, 3 ch10"},
        {"both",
         true,
         true,
         {-1, 0, 1, 9},
         0,
         1,
         2,
         3,
         "ch1 2 ch2 2 ch10 2, conductor 2, chunks passed over 0, tracks 1 conductor, 2 ch1, "
         "3 ch2, 4 ch10"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        load(file);
        // When it is split
        Converted c;
        std::string error;
        Convert_options options;
        options.conductor = k.conductor;
        options.omit_empty = k.omit_empty;
        ASSERT_EQ(convert_loaded(options, &c, &error), 0) << error;
        // Then each name stands at the start of its own track's chunk, the first track's
        // with the tempo (or in the conductor track), and no event is lost
        ASSERT_EQ(c.chunk_channels, k.channels);
        ASSERT_EQ(c.chunks.size(), k.channels.size());
        EXPECT_TRUE(holds(chunk_bytes(c, k.song_at), name_song));
        EXPECT_TRUE(
            holds(chunk_bytes(c, k.up_at), Bytes{0x00} + name_up + Bytes{0x00} + instrument));
        EXPECT_EQ(start_of(chunk_bytes(c, k.down_at), 1 + name_down.size()),
                  Bytes{0x00} + name_down);
        EXPECT_EQ(start_of(chunk_bytes(c, k.drums_at), 1 + name_drums.size()),
                  Bytes{0x00} + name_drums);
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            if (i != k.down_at) {
                EXPECT_FALSE(holds(chunk_bytes(c, i), down)) << "chunk " << i;
            }
            if (i != k.song_at) {
                EXPECT_FALSE(holds(chunk_bytes(c, i), song)) << "chunk " << i;
            }
        }
        EXPECT_EQ(events_in(c), 12);
        EXPECT_EQ(converted_summary(c), k.summary);
    }
}

TEST_F(LayoutTest, AFormat0TracksNamesKeepTheLatestChannelMessagesTrack) {
    // Given a format 0 song: a note on channel 1, then a track name, then channel 2
    load(smf0({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x03, 0x01, 'N', 0x10, 0x91, 0x30, 0x40, 0x10,
               0xFF, 0x2F, 0x00}));
    // When it is split
    Converted c;
    std::string error;
    ASSERT_EQ(convert_loaded(Convert_options{}, &c, &error), 0) << error;
    // Then the name stays on channel 1's track, as smf98 puts it
    EXPECT_TRUE(holds(chunk_bytes(c, 0), Bytes{0xFF, 0x03, 0x01, 'N'}));
    EXPECT_FALSE(holds(chunk_bytes(c, 1), Bytes{0xFF, 0x03, 0x01, 'N'}));
}

TEST_F(LayoutTest, LeftOutTracksLoseNoEvent) {
    // Given songs whose first channel message is on channel 3, with metas and a sysex
    // before it, and one with no channel message at all
    const struct {
        const char* what;
        Bytes file;
        std::vector<int> channels;
        long events;
    } cases[] = {
        {"metas before channel 3's first note",
         smf0({0x00, 0xFF, 0x01, 0x01, 'T',  0x00, 0xF0, 0x01, 0xF7, 0x10, 0x92,
               0x3C, 0x40, 0x10, 0x85, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
         {2, 5},
         4},
        {"no channel message", smf0({0x00, 0xFF, 0x01, 0x01, 'T', 0x10, 0xFF, 0x2F, 0x00}), {0}, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        load(k.file);
        // When it is split with the empty tracks left out
        Converted c;
        std::string error;
        Convert_options options;
        options.omit_empty = true;
        ASSERT_EQ(convert_loaded(options, &c, &error), 0) << error;
        // Then only the tracks that hold a channel message are written, and they hold
        // every event (the first of them what came before any channel message)
        EXPECT_EQ(c.chunk_channels, k.channels);
        EXPECT_EQ(events_in(c), k.events);
        EXPECT_TRUE(holds(chunk_bytes(c, 0), Bytes{0xFF, 0x01, 0x01, 'T'}));
    }
}

TEST_F(LayoutTest, ConductorTakesTheTempoMapAndLeavesTheOtherMetas) {
    // Given a format 0 song: a track name, tempo, time signature, SMPTE offset, notes on
    // channel 3, a key signature and a marker between them, a lyric, a trailing rest
    const Bytes source{0x00, 0xFF, 0x03, 0x01, 'S',                          // name, track 1
                       0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,             // tempo
                       0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,       // time signature
                       0x00, 0xFF, 0x54, 0x05, 0x60, 0x00, 0x00, 0x00, 0x00, // SMPTE offset
                       0x00, 0x92, 0x3C, 0x40,                               // note at 0
                       0x10, 0xFF, 0x59, 0x02, 0x00, 0x00,                   // key at 16
                       0x10, 0xFF, 0x06, 0x01, 'A',                          // marker at 32
                       0x00, 0xFF, 0x05, 0x01, 'l',                          // lyric at 32
                       0x10, 0x82, 0x3C, 0x40,                               // note off at 48
                       0x20, 0xFF, 0x2F, 0x00};                              // end at 80
    load(smf0(source));
    // When it is split with the tempo map in a track of its own
    Converted c;
    std::string error;
    Convert_options options;
    options.conductor = true;
    ASSERT_EQ(convert_loaded(options, &c, &error), 0) << error;
    // Then seventeen tracks: the tempo map at its times first, the channels after it,
    // the track name and the lyric where they go without it, the end on channel 3's track
    ASSERT_EQ(c.chunks.size(), 17u);
    EXPECT_EQ(chunk_bytes(c, 0), (Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58,
                                        0x04, 0x04, 0x02, 0x18, 0x08, 0x00, 0xFF, 0x54, 0x05, 0x60,
                                        0x00, 0x00, 0x00, 0x00, 0x10, 0xFF, 0x59, 0x02, 0x00, 0x00,
                                        0x10, 0xFF, 0x06, 0x01, 'A',  0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(chunk_bytes(c, 1), (Bytes{0x00, 0xFF, 0x03, 0x01, 'S', 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(chunk_bytes(c, 3), (Bytes{0x00, 0x92, 0x3C, 0x40, 0x20, 0xFF, 0x05, 0x01, 'l', 0x10,
                                        0x82, 0x3C, 0x40, 0x20, 0xFF, 0x2F, 0x00}));
    for (const size_t k : {2u, 4u, 9u, 16u}) {
        EXPECT_EQ(chunk_bytes(c, k), end_of_track()) << "track " << k;
    }
    EXPECT_EQ(converted_summary(c), "ch3 2, conductor 5, chunks passed over 0");
    // And the file declares seventeen tracks
    ASSERT_EQ(write_chunks(c, "out.mid", &error), 0) << error;
    const Bytes out = read_bytes("out.mid");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 14),
              (Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 17, 0x01, 0xE0}));
}

TEST_F(LayoutTest, TracksPastOtherChunksAndPastSixteenAreFound) {
    // Given a format 1 file with a chunk of another type between its tracks, and twenty
    // tracks after it, track i holding one note on channel i % 16 at tick i
    std::vector<Bytes> parts{mthd(1, 21, 96),
                             mtrk({0x00, 0xFF, 0x03, 0x01, 'T', 0x00, 0xFF, 0x2F, 0x00}),
                             Bytes{'J', 'u', 'n', 'k', 0, 0, 0, 3, 1, 2, 3}};
    for (int i = 0; i < 20; ++i) {
        parts.push_back(
            mtrk({static_cast<unsigned char>(i), static_cast<unsigned char>(0x90 | (i % 16)), 0x3C,
                  0x40, 0x00, 0xFF, 0x2F, 0x00}));
    }
    Bytes file;
    for (const Bytes& p : parts)
        file = file + p;
    load(file);
    // When it is merged
    Converted c;
    ASSERT_NO_FATAL_FAILURE(merge(&c));
    // Then every track's note is in it, and the other chunk is counted as ignored
    EXPECT_EQ(converted_summary(c),
              "ch1 2 ch2 2 ch3 2 ch4 2 ch5 1 ch6 1 ch7 1 ch8 1 ch9 1 ch10 1 ch11 1 ch12 1 "
              "ch13 1 ch14 1 ch15 1 ch16 1, conductor 0, chunks passed over 1");
    EXPECT_EQ(c.chunks[0].size, 5u + 20u * 4u + 4u);
}

TEST_F(LayoutTest, GivingUpTheMergedSourceChangesNoByteOfTheSplit) {
    // Given a format 1 file of two tracks long enough to span several pages
    Bytes a{0x00, 0x90, 0x3C, 0x40}, b{0x00, 0x91, 0x40, 0x40};
    for (int i = 0; i < 6000; ++i) {
        a.insert(a.end(), {0x01, 0x3C, static_cast<unsigned char>(i & 0x7F)});
        b.insert(b.end(), {0x02, 0x40, static_cast<unsigned char>(i & 0x7F)});
    }
    for (Bytes* t : {&a, &b})
        t->insert(t->end(), {0x00, 0xFF, 0x2F, 0x00});
    const Bytes file = cat({mthd(1, 2, 96), mtrk(a), mtrk(b)});
    // When it is split keeping its source, and split again giving it up after the merge
    std::vector<Bytes> kept, released;
    for (const bool release : {false, true}) {
        load(file);
        Convert_options options;
        options.release_source = release;
        Converted c;
        std::string error;
        ASSERT_EQ(convert_loaded(options, &c, &error), 0) << error;
        std::vector<Bytes>& out = release ? released : kept;
        for (size_t i = 0; i < c.chunks.size(); ++i)
            out.push_back(chunk_bytes(c, i));
        if (release) {
            // (the source's pages are gone: a byte well inside the first track reads 0)
            EXPECT_EQ(Src_top[0][8192 + 1], 0);
            EXPECT_NE(a[8192 + 1], 0);
        }
    }
    // Then the tracks are the same
    EXPECT_EQ(released, kept);
}

TEST_F(LayoutTest, RefusalsAndCutOffTracks) {
    struct Case {
        const char* what;
        Bytes file;
        std::string error;    // empty when it converts
        std::string damage;   // the cut-off track's line
        std::string summary;  // the -v line of a split
        std::string cut = ""; // the line of an event that runs past its track's end
    };
    const Case cases[] = {
        {"format 2 is refused", cat({mthd(2, 1, 96), mtrk(end_of_track())}),
         "format 2: its tracks are independent patterns, neither merged nor split: nothing "
         "written",
         "", ""},
        {"a format that is none is refused", cat({mthd(3, 1, 96), mtrk(end_of_track())}),
         "format 3 is no Standard MIDI File format: nothing written", "", ""},
        {"a header without tracks", mthd(1, 0, 96), "no track to convert", "", ""},
        {"a last track declared 10 bytes longer than the file holds",
         cat({mthd(1, 2, 96), mtrk(end_of_track()),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x10, 0x80, 0x3C, 0x40}, 18)}),
         "", "track 2 runs past the end of the file, 10 bytes missing: converted what it holds",
         "ch1 2, conductor 0, chunks passed over 0"},
        {"a format 0 file's second track is ignored, and counted",
         cat({mthd(0, 2, 96), mtrk({0x00, 0x91, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0x92, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         "", "", "ch2 1, conductor 0, chunks passed over 1"},
        {"a meta whose length runs past its track: the events before it converted, and said",
         cat({mthd(1, 2, 96),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0x91, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x40, 'a', 0x10, 0x3C, 0x00, 0x00,
                    0xFF, 0x2F, 0x00})}),
         "", "", "ch1 2 ch2 1, conductor 0, chunks passed over 0",
         "track 2: the event at byte 5 runs past the end of the track, its last 11 bytes not "
         "converted"},
        {"a sysex of a format 0 file that says one byte more than its track holds",
         smf0({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x04, 0x7E, 0x7F, 0xF7}), "", "",
         "ch1 1, conductor 0, chunks passed over 0",
         "track 1: the event at byte 5 runs past the end of the track, its last 5 bytes not "
         "converted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.file);
        Converted converted;
        std::string error;
        const int result = convert_loaded(Convert_options{}, &converted, &error);
        if (!c.error.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_EQ(result, 0) << error;
        EXPECT_EQ(damage_message(converted), c.damage);
        EXPECT_EQ(converted_summary(converted), c.summary);
        EXPECT_EQ(cut_message(converted), c.cut);
    }
}

} // namespace
