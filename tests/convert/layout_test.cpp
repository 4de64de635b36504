// smf98split's conversions beside smf98's split: the merge into one track (its order at
// one tick, running status, what it keeps), format 1 input split after a merge, the
// tempo map in a track of its own, the track chunks found past other chunks, cut-off
// tracks and the figures of -v.
#include <string>
#include <vector>

#include "convert/layout.h"
#include "convert_fixture.h"

namespace {

// Files loaded as smf98split loads them: every track chunk, other chunks stepped over.
class LayoutTest : public ConvertTest {
  protected:
    void load(const Bytes& file, const std::string& name = "in.mid") {
        write_bytes(name, file);
        ASSERT_EQ(load_smf(name.c_str(), split_load_limits(Read_limit)), Load_error::none);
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
        std::string error;
        Convert_options options;
        options.format = 0;
        ASSERT_EQ(convert_loaded(options, &converted, &error), 0) << error;
        ASSERT_EQ(write_chunks(converted, "out.mid", &error), 0) << error;
        // Then the file is the prefix, a format 0 header with one track and the division,
        // and the merged track
        const Bytes division(c.file.begin() + 12, c.file.begin() + 14);
        const Bytes head{'p', 'r', 'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
        EXPECT_EQ(read_bytes("out.mid"), head + division + mtrk(c.merged));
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
    EXPECT_EQ(converted_summary(c),
              "events per channel 3 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0, in the conductor track 0, "
              "chunks ignored 0");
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
    EXPECT_EQ(converted_summary(c),
              "events per channel 1 0 3 0 0 0 0 0 0 0 0 0 0 0 0 0, in the conductor track 5, "
              "chunks ignored 0");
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
    std::string error;
    Convert_options options;
    options.format = 0;
    ASSERT_EQ(convert_loaded(options, &c, &error), 0) << error;
    // Then every track's note is in it, and the other chunk is counted as ignored
    EXPECT_EQ(converted_summary(c),
              "events per channel 2 2 2 2 1 1 1 1 1 1 1 1 1 1 1 1, in the conductor track 0, "
              "chunks ignored 1");
    EXPECT_EQ(c.chunks[0].size, 5u + 20u * 4u + 4u);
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
         "events per channel 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0, in the conductor track 0, chunks "
         "ignored 0"},
        {"a format 0 file's second track is ignored, and counted",
         cat({mthd(0, 2, 96), mtrk({0x00, 0x91, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0x92, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00})}),
         "", "",
         "events per channel 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0, in the conductor track 0, chunks "
         "ignored 1"},
        {"a meta whose length runs past its track: the events before it converted, and said",
         cat({mthd(1, 2, 96),
              mtrk({0x00, 0x90, 0x3C, 0x40, 0x10, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}),
              mtrk({0x00, 0x91, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x40, 'a', 0x10, 0x3C, 0x00, 0x00,
                    0xFF, 0x2F, 0x00})}),
         "", "",
         "events per channel 2 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0, in the conductor track 0, chunks "
         "ignored 0",
         "track 2: the event at byte 5 runs past the end of the track, its last 11 bytes not "
         "converted"},
        {"a sysex of a format 0 file that says one byte more than its track holds",
         smf0({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x04, 0x7E, 0x7F, 0xF7}), "", "",
         "events per channel 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0, in the conductor track 0, chunks "
         "ignored 0",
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
