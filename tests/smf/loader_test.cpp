// The loader and chunk locator on small byte fixtures and on the corpus of real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "player/player.h"
#include "smf/smf.h"
#include "support/reset.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"
#include "support/track_lengths.h"

namespace fs = std::filesystem;

namespace {

using testsupport::append;
using testsupport::Bytes;
using testsupport::cat;
using testsupport::end_of_track;
using testsupport::mthd;
using testsupport::mtrk;
using testsupport::operator+;

// A track whose data is n bytes in all (an end of track after filler).
Bytes track_of_size(size_t n) {
    Bytes data(n, 0x00);
    const Bytes end = end_of_track();
    if (n >= 4) std::copy(end.begin(), end.end(), data.end() - 4);
    return mtrk(data);
}

Bytes tracks(int n) {
    Bytes out;
    for (int i = 0; i < n; ++i)
        append(out, mtrk({0x00, 0x90, static_cast<uint8_t>(i), 0x40, 0x00, 0xFF, 0x2F, 0x00}));
    return out;
}

bool screen_has(const std::string& text) {
    for (int y = 1; y <= platform::screen_rows; ++y) {
        if (platform::screen_row(y).find(text) != std::string::npos) return true;
    }
    return false;
}

class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.entered());
        testsupport::reset_system();
        platform::console_start_headless();
        testsupport::use_buffers(work_buffer_);
    }

    void TearDown() override {
        platform::console_stop();
        smf_free_buffer();
        Buffer = F_buff = nullptr;
    }

    void write_file(const std::string& name, const Bytes& bytes) {
        testsupport::write_bytes((dir_ / name).string(), bytes);
    }

    int load(const Bytes& bytes) {
        write_file("TEST.MID", bytes);
        return get_file("TEST.MID");
    }

    // Offset of a pointer into the load buffer, -1 for null.
    long off(const unsigned char* p) const { return p == nullptr ? -1 : p - Buffer_top; }

    std::vector<long> track_offsets() const {
        std::vector<long> out;
        for (int i = 0; i < 16 && Ch_top[i] != nullptr; ++i)
            out.push_back(off(Ch_top[i]));
        return out;
    }

    std::vector<uint8_t> work_buffer_;
    testsupport::EnteredTempDir temp_{"smf98-loader"};
    const fs::path dir_{temp_.path()};
};

struct LoadCase {
    const char* name;
    Bytes bytes;
    int result;
    long header;            // offset of MThd, -1 for a failed load
    std::vector<long> tops; // offsets of Ch_top[0..n-1]; the rest must be null
    std::vector<long> ends; // offsets of Ch_end[0..n-1]: the next tag found, else the end
};

const Bytes Prefix128(128, 0x20);
const Bytes Stray1 = {0x00};
const Bytes Stray2 = {0x00, 0x01};
const Bytes Stray3 = {0x00, 0x01, 0x02};
const Bytes Stray_m = {'M'};
const Bytes Stray_xm = {'x', 'M'};
const Bytes Track8_data = {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
const Bytes Track8 = mtrk(Track8_data);

std::vector<LoadCase> load_cases() {
    return {
        {"plain", cat({mthd(0, 1, 96), mtrk(end_of_track())}), 0, 0, {22}, {26}},
        {"prefix of 128 bytes",
         cat({Prefix128, mthd(0, 1, 96), mtrk(end_of_track())}),
         0,
         128,
         {150},
         {154}},
        {"xMThd", cat({{'x'}, mthd(0, 1, 96), mtrk(end_of_track())}), 0, 1, {23}, {27}},
        {"MMThd", cat({{'M'}, mthd(0, 1, 96), mtrk(end_of_track())}), -1, -1, {}, {}},
        {"MThd with length 0", cat({mthd(0, 1, 96, 0), mtrk(end_of_track())}), -1, -1, {}, {}},
        {"longer header skipped by its length",
         cat({mthd(0, 1, 96, 10), {1, 2, 3, 4}, mtrk(end_of_track())}),
         0,
         0,
         {26},
         {30}},
        {"header and no track", mthd(0, 0, 96), 0, 0, {}, {}},
        {"one stray byte between tracks",
         cat({mthd(1, 2, 96), Track8, Stray1, Track8}),
         0,
         0,
         {22, 39},
         {31, 47}}, // track 0 runs to the next tag,
        {"two stray bytes between tracks",
         cat({mthd(1, 2, 96), Track8, Stray2, Track8}),
         0,
         0,
         {22, 40},
         {32, 48}},
        {"three stray bytes end the list",
         cat({mthd(1, 2, 96), Track8, Stray3, Track8}),
         0,
         0,
         {22},
         {49}}, // no tag found: to the end of the data,
        {"a stray M ends the list",
         cat({mthd(1, 2, 96), Track8, Stray_m, Track8}),
         0,
         0,
         {22},
         {47}},
        {"a stray byte and M end the list",
         cat({mthd(1, 2, 96), Track8, Stray_xm, Track8}),
         0,
         0,
         {22},
         {48}},
        // A length of 0 says only where the next chunk is: right after the length.
        {"MTrk of length 0 as the third chunk",
         cat({mthd(1, 4, 96), Track8, Track8, mtrk({}), Track8}),
         0,
         0,
         {22, 38, 54, 62},
         {30, 46, 54, 70}},
        {"MTrk of length 0 before its events",
         cat({mthd(0, 1, 96), mtrk({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}, 0)}),
         0,
         0,
         {22},
         {30}},
        // A length that points inside the track's own events: the next tag is looked for
        // once more after its end of track, with the same stray-byte rule.
        {"short length, two stray bytes after the end of track",
         cat({mthd(1, 2, 96), mtrk(Track8_data + Stray2, 4), Track8}),
         0,
         0,
         {22, 40},
         {32, 48}},
        {"short length, three stray bytes after the end of track",
         cat({mthd(1, 2, 96), mtrk(Track8_data + Stray3, 4), Track8}),
         0,
         0,
         {22},
         {49}},
        {"short length, a stray M after the end of track",
         cat({mthd(1, 2, 96), mtrk(Track8_data + Stray_m, 4), Track8}),
         0,
         0,
         {22},
         {47}},
        {"sixteenth track short: the seventeenth's tag still ends it",
         cat({mthd(1, 17, 96), tracks(15), mtrk(Track8_data, 2), tracks(1)}),
         0,
         0,
         {22, 38, 54, 70, 86, 102, 118, 134, 150, 166, 182, 198, 214, 230, 246, 262},
         {30, 46, 62, 78, 94, 110, 126, 142, 158, 174, 190, 206, 222, 238, 254, 270}},
        {"track count 3 and 5 tracks",
         cat({mthd(1, 3, 96), tracks(5)}),
         0,
         0,
         {22, 38, 54, 70, 86},
         {30, 46, 62, 78, 94}},
        {"20 tracks: the first 16",
         cat({mthd(1, 20, 96), tracks(20)}),
         0,
         0,
         {22, 38, 54, 70, 86, 102, 118, 134, 150, 166, 182, 198, 214, 230, 246, 262},
         {30, 46, 62, 78, 94, 110, 126, 142, 158, 174, 190, 206, 222, 238, 254, 270}},
        {"empty file", {}, -1, -1, {}, {}},
        {"not MIDI", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, -1, -1, {}, {}},
        {"tag cut by the end", Bytes{'M', 'T', 'h'}, -1, -1, {}, {}},
        {"header length cut by the end", Bytes{'M', 'T', 'h', 'd', 0, 0}, -1, -1, {}, {}},
        {"header words cut by the end",
         Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1},
         -1,
         -1,
         {},
         {}},
        {"track length cut by the end",
         cat({mthd(0, 1, 96), {'M', 'T', 'r', 'k', 0, 0}}),
         0,
         0,
         {},
         {}},
        {"track running past the end is kept up to the end",
         cat({mthd(0, 1, 96), mtrk(end_of_track(), 1000)}),
         0,
         0,
         {22},
         {26}},
        {"second track cut short",
         cat({mthd(1, 2, 96), Track8, mtrk({0x00, 0x90}, 8)}),
         0,
         0,
         {22, 38},
         {30, 40}},
        {"header length past the end",
         cat({mthd(0, 1, 96, 0x7FFFFFFF), mtrk(end_of_track())}),
         0,
         0,
         {},
         {}},
        // A full 32-bit length moves the scan: 65,540 wraps to 4 in 16 bits.
        {"track of 65,540 bytes then another",
         cat({mthd(1, 2, 96), track_of_size(65540), Track8}),
         0,
         0,
         {22, 65570},
         {65562, 65578}},
    };
}

TEST_F(Loader, LocatesChunksOfEveryFixture) {
    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(c.name);
        // Given a file with the case's bytes, and a load buffer holding other bytes
        std::fill(Buffer_top, Buffer_top + Buffer_bytes, 0xEE);

        // When it is loaded
        const int result = load(c.bytes);

        // Then the result, the header and every track start and end are as expected
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Loaded_size, static_cast<long>(c.bytes.size()));
        EXPECT_EQ(off(Header), c.header);
        if (c.result == 0) {
            EXPECT_EQ(track_offsets(), c.tops);
            for (size_t i = 0; i < 16; ++i) {
                EXPECT_EQ(off(Ch_end[i]), i < c.ends.size() ? c.ends[i] : -1) << "track " << i;
                EXPECT_EQ(Src_top[i], Ch_top[i]);
                EXPECT_EQ(Src_end[i], Ch_end[i]);
            }
        }
        EXPECT_EQ(Std_file, nullptr);
    }
}

TEST_F(Loader, AWrongMiddleLengthLosesNoTrack) {
    // Where each track of the three must start and end: its chunk's data, up to the next
    // tag, the last one up to the end of the file.
    std::vector<long> tops, ends;
    long tag = 14;
    for (const Bytes& data : testsupport::Three_track_data) {
        tops.push_back(tag + 8);
        tag += 8 + static_cast<long>(data.size());
        ends.push_back(tag);
    }
    for (const testsupport::Wrong_length& c : testsupport::wrong_middle_lengths()) {
        SCOPED_TRACE(c.what);
        // Given the three-track file whose middle chunk declares the wrong length, and a
        // running status that the load must not disturb
        const Bytes file = testsupport::three_tracks(c.length);
        ASSERT_EQ(static_cast<long>(file.size()), tag);
        Status = 0xA5;

        // When it is loaded
        ASSERT_EQ(load(file), 0);

        // Then every track starts and ends where the right lengths put it
        EXPECT_EQ(track_offsets(), tops);
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(off(Ch_end[i]), i < ends.size() ? ends[i] : -1) << "track " << i;
            EXPECT_EQ(Src_end[i], Ch_end[i]);
        }
        EXPECT_EQ(Status, 0xA5);
    }

    // And the same file with its right lengths loads alike
    ASSERT_EQ(load(testsupport::three_tracks(-1)), 0);
    EXPECT_EQ(track_offsets(), tops);
    EXPECT_EQ(off(Ch_end[1]), ends[1]);
    EXPECT_EQ(off(Ch_end[2]), ends[2]);
}

TEST_F(Loader, ReadsFormatAndDivisionAsSignedWords) {
    // Given a format 1 header with an SMPTE division (0xE728: -25 frames, 40 ticks)
    const Bytes file = cat({mthd(1, 1, 0xE728), Track8});

    // When it is loaded
    ASSERT_EQ(load(file), 0);

    // Then Format and Division hold the two words
    EXPECT_EQ(Format, 1);
    EXPECT_EQ(Division, static_cast<int16_t>(0xE728));
}

TEST_F(Loader, FindsTheHeaderTagUpToByte9998) {
    struct Case {
        size_t prefix;
        int result;
    };
    for (const Case c : {Case{9998, 0}, Case{9999, -1}}) {
        SCOPED_TRACE(c.prefix);
        // Given a prefix without any M before the header
        const Bytes file = cat({Bytes(c.prefix, 'x'), mthd(0, 1, 96), Track8});

        // When the file is loaded
        // Then the header is found only within the attempts
        EXPECT_EQ(load(file), c.result);
        if (c.result == 0) {
            EXPECT_EQ(off(Header), static_cast<long>(c.prefix));
        }
    }
}

TEST_F(Loader, PrintsMessagesOfFailedLoads) {
    struct Case {
        const char* file; // null: no file is written
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, {}, "NOFILE.MID can't find"},
        {"TEST.MID", {'M', 'M', 'T', 'h', 'd'}, "can't find MThd"},
        {"TEST.MID", {}, "can't find MThd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Given a clean screen and the file (or none)
        platform::console_reset();
        platform::console_start_headless();
        if (c.file != nullptr) write_file(c.file, c.bytes);

        // When it is loaded
        const int result = get_file(c.file != nullptr ? c.file : "NOFILE.MID");

        // Then the load fails with the message at the cursor
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(screen_has(c.message)) << platform::screen_row(1);
        EXPECT_EQ(Std_file, nullptr);
    }
}

TEST_F(Loader, CantFindLeavesThePreviousLoadIntact) {
    // Given a file that was loaded
    ASSERT_EQ(load(cat({mthd(0, 1, 480), Track8})), 0);
    const long size = Loaded_size;
    unsigned char* const header = Header;
    unsigned char* const top = Ch_top[0];
    unsigned char* const end = Ch_end[0];

    // When a file that does not exist is loaded
    EXPECT_EQ(get_file("NOFILE.MID"), -1);

    // Then nothing of the previous load has changed
    EXPECT_EQ(Loaded_size, size);
    EXPECT_EQ(Header, header);
    EXPECT_EQ(Format, 0);
    EXPECT_EQ(Division, 480);
    EXPECT_EQ(Ch_top[0], top);
    EXPECT_EQ(Ch_end[0], end);
    EXPECT_EQ(Src_top[0], top);
    EXPECT_EQ(Std_file, nullptr);
}

TEST_F(Loader, OverwrittenBufferDropsTheOldTracks) {
    // Given a loaded file with two tracks
    ASSERT_EQ(load(cat({mthd(1, 2, 480), Track8, Track8})), 0);
    ASSERT_NE(Ch_top[1], nullptr);

    // When a file without a header overwrites the load buffer
    EXPECT_EQ(load({'n', 'o', 'p', 'e'}), -1);

    // Then no pointer is left on the overwritten bytes; Format and Division stay
    EXPECT_EQ(Header, nullptr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(Ch_top[i], nullptr);
        EXPECT_EQ(Ch_end[i], nullptr);
        EXPECT_EQ(Src_top[i], nullptr);
        EXPECT_EQ(Src_end[i], nullptr);
    }
    EXPECT_EQ(Format, 1);
    EXPECT_EQ(Division, 480);
    EXPECT_EQ(Loaded_size, 4);
}

TEST_F(Loader, OverwrittenBufferKeepsConvertedTracks) {
    // Given a loaded file whose tracks a conversion replaced with tracks in the work buffer
    ASSERT_EQ(load(cat({mthd(0, 1, 96), Track8})), 0);
    unsigned char* converted_top[] = {F_buff + 16};
    unsigned char* converted_end[] = {F_buff + 40};
    use_tracks(converted_top, converted_end, 1);

    // When a load fails after overwriting the load buffer
    EXPECT_EQ(load({}), -1);

    // Then the converted track is still there, the loaded file's own tracks are gone
    EXPECT_EQ(Ch_top[0], F_buff + 16);
    EXPECT_EQ(Ch_end[0], F_buff + 40);
    EXPECT_EQ(Src_top[0], nullptr);
}

TEST_F(Loader, NeverScansBytesOfAnEarlierLongerFile) {
    // Given a loaded file with three tracks
    const Bytes three = cat({mthd(1, 3, 96), Track8, Track8, Track8});
    ASSERT_EQ(load(three), 0);
    ASSERT_NE(Ch_top[2], nullptr);

    // When the same file cut after its first track is loaded
    const Bytes one(three.begin(), three.begin() + 30);
    ASSERT_EQ(load(one), 0);

    // Then only the track inside the new data is found
    EXPECT_EQ(track_offsets(), std::vector<long>{22});
    EXPECT_EQ(Loaded_size, 30);
}

TEST_F(Loader, ReadsUpToTheLimitAndRefusesLongerFiles) {
    struct Case {
        size_t size;
        int result;
        long loaded;
    };
    const Case cases[] = {
        {61439, 0, 61439},   {61440, 0, 61440},    {61441, 0, 61441},
        {122880, 0, 122880}, {122881, -1, 122880}, {200000, -1, 122880},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Given a file of one track filling the given size, and MTrk tags in the buffer
        // behind where its data will end
        for (long p = 0; p + 4 <= Buffer_bytes; p += 4) {
            std::copy_n("MTrk", 4, Buffer_top + p);
        }
        platform::console_reset();
        platform::console_start_headless();
        const Bytes file = cat({mthd(0, 1, 96), track_of_size(c.size - 22)});
        ASSERT_EQ(file.size(), c.size);

        // When it is loaded
        const int result = load(file);

        // Then the whole file is in the buffer, or a longer one is refused by name
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Loaded_size, c.loaded);
        if (c.result == 0) {
            EXPECT_EQ(off(Ch_end[0]), static_cast<long>(c.size));
            EXPECT_EQ(Ch_top[1], nullptr);
            EXPECT_TRUE(std::equal(file.begin(), file.end(), Buffer_top));
        } else {
            EXPECT_TRUE(screen_has("TEST.MID is larger than 122880 bytes"));
            EXPECT_EQ(Ch_top[0], nullptr);
            EXPECT_EQ(Header, nullptr);
        }
    }
}

// The data starts of the track chunks that follow one another by their declared lengths,
// as any reader finds them in a well-formed file.
std::vector<long> declared_track_starts(const Bytes& file) {
    std::vector<long> starts;
    size_t p =
        8 + (uint32_t{file[4]} << 24 | uint32_t{file[5]} << 16 | uint32_t{file[6]} << 8 | file[7]);
    while (p + 8 <= file.size() &&
           std::equal(file.begin() + long(p), file.begin() + long(p) + 4, "MTrk")) {
        starts.push_back(static_cast<long>(p + 8));
        p += 8 + (uint32_t{file[p + 4]} << 24 | uint32_t{file[p + 5]} << 16 |
                  uint32_t{file[p + 6]} << 8 | file[p + 7]);
    }
    return starts;
}

TEST_F(Loader, AskedForEveryTrackItLocatesAndCountsEveryChunkOnce) {
    // The seventeenth of eighteen chunks declares a length 2 or 3 bytes short of its data
    // (FF 2F 00 then the next tag): the stray bytes rule, or the look after its end of
    // track, still finds the eighteenth.
    const Bytes short17_2 = cat({mthd(1, 18, 96), tracks(16), mtrk(Track8_data, 6), tracks(1)});
    const Bytes short17_3 = cat({mthd(1, 18, 96), tracks(16), mtrk(Track8_data, 5), tracks(1)});
    struct Case {
        const char* what;
        Bytes file;
        int count; // chunks of the file
    };
    const Case cases[] = {
        {"3 tracks", cat({mthd(1, 3, 96), tracks(3)}), 3},
        {"16 tracks", cat({mthd(1, 16, 96), tracks(16)}), 16},
        {"17 tracks", cat({mthd(1, 17, 96), tracks(17)}), 17},
        {"300 tracks, whatever the header says", cat({mthd(1, 2, 96), tracks(300)}), 300},
        {"18 chunks, the 17th 2 bytes short", short17_2, 18},
        {"18 chunks, the 17th 3 bytes short", short17_3, 18},
        {"20 chunks, three stray bytes after the 18th",
         cat({mthd(1, 20, 96), tracks(18), Stray3, tracks(2)}), 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("TEST.MID", c.file);
        for (const int max : {Track_slots, Any_tracks}) {
            SCOPED_TRACE(max);
            // When it is loaded with smf98's sixteen, then with every track asked for
            ASSERT_TRUE(load_smf("TEST.MID", Load_limits{Read_limit, max}).loaded());

            // Then as many are located and counted as the limit lets, in order, each
            // ending at the next one's tag, the track list never shorter than sixteen
            const int located = std::min(c.count, max);
            EXPECT_EQ(Track_count, located);
            EXPECT_EQ(tracks_in_use(), located);
            ASSERT_EQ(Ch_top.size(), static_cast<size_t>(std::max(located, Track_slots)));
            ASSERT_EQ(Ch_end.size(), Ch_top.size());
            EXPECT_EQ(Src_top, Ch_top);
            EXPECT_EQ(Src_end, Ch_end);
            if (c.count == static_cast<int>(declared_track_starts(c.file).size())) {
                std::vector<long> starts = declared_track_starts(c.file);
                starts.resize(static_cast<size_t>(located));
                std::vector<long> got;
                for (int i = 0; i < located; ++i)
                    got.push_back(off(Ch_top[i]));
                EXPECT_EQ(got, starts);
            }
            for (int i = 0; i + 1 < located; ++i)
                EXPECT_EQ(std::string(Ch_end[i], Ch_end[i] + 4), "MTrk") << "track " << i;
        }
    }
}

TEST_F(Loader, ChunksOfOtherTypesAreSteppedOverOnlyWhenAsked) {
    const Bytes xfih{'X', 'F', 'I', 'H', 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes odd{'M', 0x01, 'r', 'k', 0, 0, 0, 2, 9, 9}; // no chunk: a tag of stray bytes
    const Bytes track = mtrk(Track8_data);
    struct Case {
        const char* what;
        Bytes file;
        std::vector<long> tops; // the tracks' first delta times, stepping over
        std::vector<long> ends; // one past each track's data
        long other_chunks;
        int smf98_count; // the tracks smf98's load locates
    };
    // Offsets: the header chunk is 14 bytes, a track chunk 8 + 8, xfih 18.
    const Case cases[] = {
        {"a chunk between two tracks",
         cat({mthd(1, 2, 96), track, xfih, track}),
         {22, 56},
         {30, 64},
         1,
         1},
        {"a chunk before the first track", cat({mthd(1, 1, 96), xfih, track}), {40}, {48}, 1, 0},
        {"two chunks in a row after the last track, then the end",
         cat({mthd(1, 1, 96), track, xfih, xfih}),
         {22},
         {30},
         2,
         1},
        {"a chunk whose length runs past the end of the file",
         cat({mthd(1, 1, 96), track, Bytes{'X', 'F', 'I', 'H', 0, 0, 1, 0, 1}, track}),
         {22},
         {30},
         1,
         1},
        {"bytes that are no chunk stop the walk, the track running to the end of the data",
         cat({mthd(1, 2, 96), track, odd, track}),
         {22},
         {56},
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("TEST.MID", c.file);
        // When it is loaded stepping over other chunks
        Load_limits limits{Read_limit, Any_tracks};
        limits.other_chunks = true;
        ASSERT_TRUE(load_smf("TEST.MID", limits).loaded());
        // Then the tracks after them are located, the track before one ending where it starts
        const Song& song = loaded_song();
        std::vector<long> tops, ends;
        for (const Song_track& t : song.tracks) {
            tops.push_back(off(t.top));
            ends.push_back(off(t.end));
        }
        EXPECT_EQ(tops, c.tops);
        EXPECT_EQ(ends, c.ends);
        EXPECT_EQ(song.other_chunks, c.other_chunks);
        EXPECT_EQ(Track_count, static_cast<int>(c.tops.size()));
        EXPECT_EQ(tracks_in_use(), Track_count);
        // And smf98's load stops at the first of them, as it always did
        ASSERT_EQ(get_file("TEST.MID"), 0);
        EXPECT_EQ(Track_count, c.smf98_count);
        EXPECT_EQ(loaded_song().other_chunks, 0);
    }
}

TEST_F(Loader, AGrowingBufferHoldsAFileOfAnySizeUpToTheLimitAndNoMore) {
    // Given a load buffer from the far heap, as the programs have it
    ASSERT_EQ(Buffer_bytes, Buffer_size);
    constexpr long limit = 400'000;
    const Load_limits limits{limit, Any_tracks, true};
    struct Case {
        long size;
        Load_error result;
    };
    for (const Case& c :
         {Case{1000, Load_error::none}, Case{limit, Load_error::none},
          Case{limit + 1, Load_error::too_large}, Case{Buffer_size - 1, Load_error::none}}) {
        SCOPED_TRACE(c.size);
        const Bytes file = cat({mthd(1, 2, 96), track_of_size(size_t(c.size) - 22 - 16), Track8});
        write_file("TEST.MID", file);
        // When it is loaded into a buffer that may grow
        EXPECT_EQ(load_smf("TEST.MID", limits).failure, c.result);
        // Then the whole file is in the buffer and its two tracks found, or it is refused
        // with the limit named
        EXPECT_GE(Buffer_bytes, std::min(c.size, limit));
        EXPECT_LE(Buffer_bytes, limit + 1);
        if (c.result == Load_error::none) {
            EXPECT_EQ(Loaded_size, c.size);
            EXPECT_TRUE(std::equal(file.begin(), file.end(), Buffer_top));
            EXPECT_EQ(Track_count, 2);
            EXPECT_EQ(off(Ch_end[1]), c.size);
        } else {
            EXPECT_EQ(load_reason(), "larger than 400000 bytes");
            EXPECT_EQ(Header, nullptr);
            EXPECT_EQ(Track_count, 0);
            EXPECT_EQ(Src_top[0], nullptr);
        }
    }
    // A buffer that cannot grow for lack of memory says so and holds nothing, but a
    // conversion's track in the work buffer outlives the load
    unsigned char* converted_top[] = {F_buff + 16};
    unsigned char* converted_end[] = {F_buff + 40};
    use_tracks(converted_top, converted_end, 1);
    write_file("TEST.MID", cat({mthd(1, 1, 96), track_of_size(2 * limit)}));
    platform::heap_set_limit(platform::heap_in_use() + 1000);
    EXPECT_EQ(load_smf("TEST.MID", Load_limits{4 * limit, Any_tracks, true}).failure,
              Load_error::no_memory);
    platform::heap_set_limit(0);
    EXPECT_EQ(load_reason(), "not enough memory to load it");
    EXPECT_EQ(Loaded_size, 0);
    EXPECT_EQ(Header, nullptr);
    EXPECT_EQ(Ch_top[0], F_buff + 16);
}

// smf98's globals of the loaded file, each as the current song says.
void expect_views_of_song(const Song& song) {
    EXPECT_EQ(Buffer_top, song.data());
    EXPECT_EQ(Buffer_bytes, song.buffer.size());
    EXPECT_EQ(Loaded_size, static_cast<long>(song.size));
    EXPECT_EQ(Header, song.header);
    EXPECT_EQ(Format, song.format);
    EXPECT_EQ(Division, song.division);
    EXPECT_EQ(Track_count, static_cast<int>(song.tracks.size()));
    for (size_t i = 0; i < Src_top.size(); ++i) {
        const bool held = i < song.tracks.size();
        EXPECT_EQ(Src_top[i], held ? song.tracks[i].top : nullptr) << i;
        EXPECT_EQ(Src_end[i], held ? song.tracks[i].end : nullptr) << i;
        EXPECT_EQ(Ch_top[i], Src_top[i]) << i;
    }
}

TEST_F(Loader, EachLoadReturnsTheSongAndItsGlobalsAreViewsOfIt) {
    // Given files that load, cannot be opened, have no header and are too long, loaded
    // one after the other as smf98 loads them
    write_file("GOOD.MID", cat({mthd(1, 2, 96), Track8, Track8}));
    write_file("SMPTE.MID", cat({mthd(0, 1, 0xE728), Track8}));
    write_file("TEXT.MID", Bytes(200, 'x'));
    write_file("LONG.MID", cat({mthd(0, 1, 96), track_of_size(Read_limit)}));
    struct Step {
        const char* file;
        Load_error failure;
        size_t tracks;
        int16_t format;
        int16_t division;
        long size;
    };
    const Step steps[] = {
        {"GOOD.MID", Load_error::none, 2, 1, 96, 46},
        // Nothing read: the song keeps its bytes and tracks, and says why
        {"NONE.MID", Load_error::cant_open, 2, 1, 96, 46},
        {"SMPTE.MID", Load_error::none, 1, 0, -6360, 30},
        // The buffer overwritten: no tracks, the last header's words kept
        {"TEXT.MID", Load_error::no_header, 0, 0, -6360, 200},
        {"LONG.MID", Load_error::too_large, 0, 0, -6360, Read_limit},
        {"GOOD.MID", Load_error::none, 2, 1, 96, 46},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.file);
        // When it is loaded
        const Song& song = load_smf(step.file, Load_limits{});

        // Then the load gives the current song, which alone holds the failure, and every
        // global of the loaded file is a view of it
        EXPECT_EQ(&song, &loaded_song());
        EXPECT_EQ(song.failure, step.failure);
        EXPECT_EQ(song.loaded(), step.failure == Load_error::none);
        EXPECT_EQ(song.reason.empty(), step.failure == Load_error::none);
        EXPECT_EQ(load_reason(), song.reason);
        EXPECT_EQ(song.tracks.size(), step.tracks);
        EXPECT_EQ(song.format, step.format);
        EXPECT_EQ(song.division, step.division);
        EXPECT_EQ(static_cast<long>(song.size), step.size);
        EXPECT_EQ(song.header != nullptr, step.tracks > 0);
        expect_views_of_song(song);
    }
}

TEST_F(Loader, TheSongOwnsItsLoadBufferAndAGrowingLoadFreesTheBlockItLeaves) {
    // Given the song's load buffer of smf98's size, from the far heap
    const unsigned long before = platform::heap_in_use();
    unsigned char* const first = Buffer_top;

    // When a file larger than it is loaded by a load that may grow the buffer
    const Bytes file = cat({mthd(1, 1, 96), track_of_size(3 * Buffer_size)});
    write_file("BIG.MID", file);
    const Song& song = load_smf("BIG.MID", Load_limits{4 * Buffer_size, Any_tracks, true});

    // Then the song holds the whole file in a larger block, and the far heap holds that
    // block in place of the first one: the first was freed, not kept beside it
    ASSERT_TRUE(song.loaded()) << song.reason;
    EXPECT_NE(song.data(), first);
    EXPECT_GE(song.buffer.size(), static_cast<long>(file.size()));
    EXPECT_TRUE(std::equal(file.begin(), file.end(), song.data()));
    EXPECT_EQ(platform::heap_in_use(), before - Buffer_size + song.buffer.size());
    expect_views_of_song(song);

    // And when the song lets it go, the far heap has it back and nothing is loaded
    smf_free_buffer();
    EXPECT_EQ(platform::heap_in_use(), before - Buffer_size);
    EXPECT_EQ(Buffer_top, nullptr);
    EXPECT_EQ(Header, nullptr);
    EXPECT_EQ(Track_count, 0);
    EXPECT_EQ(Ch_top[0], nullptr);
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST_F(Loader, LeavesTheTickLengthToItsCaller) {
    // Given a tick length left from before
    TEMPO = 12345;

    // When a file with a division of 96 loads
    ASSERT_EQ(load(cat({mthd(0, 1, 96), Track8})), 0);

    // Then the tick length is as it was: the programs set it after a load
    EXPECT_EQ(TEMPO, 12345u);
}

TEST_F(Loader, ClosesTheStreamAfterTheReads) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd to count open files";
    // Given a file
    write_file("TEST.MID", cat({mthd(0, 1, 96), Track8}));
    const int before = open_descriptors();

    // When it is loaded many times
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(get_file("TEST.MID"), 0);

    // Then no stream is left open
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(Std_file, nullptr);
}

// The tracks of a file whose chunks follow each other, by a plain walk over them.
struct Walk {
    std::vector<long> tops, ends;
};
Walk walk_chunks(const Bytes& b) {
    Walk w;
    auto be = [&](size_t p) {
        return uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3];
    };
    auto tag_at = [&](size_t p) {
        return p + 8 <= b.size() &&
               std::equal(b.begin() + long(p), b.begin() + long(p) + 4, "MTrk");
    };
    // A track's data runs to the next MTrk tag, else to the end of the file.
    size_t p = 8 + be(4);
    while (tag_at(p) && w.tops.size() < 16) {
        if (!w.ends.empty()) w.ends.back() = long(p);
        const size_t top = p + 8;
        w.tops.push_back(long(top));
        w.ends.push_back(long(b.size()));
        p = std::min<size_t>(top + be(p + 4), b.size());
    }
    if (!w.ends.empty() && tag_at(p)) w.ends.back() = long(p);
    return w;
}

TEST_F(Loader, LoadsTheCorpus) {
    const fs::path corpus = fs::path(SMF98_SOURCE_DIR) / ".." / "shared" / "corpus" / "jazz-soft";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        if (entry.path().extension() != ".mid") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        // Given a real file, copied under an 8.3 name into the test directory
        const Bytes bytes = testsupport::read_bytes(entry.path().string());

        // When it is loaded
        const int result = load(bytes);

        // Then a file with a header at its start loads with the tracks a chunk walk finds
        const bool midi =
            bytes.size() >= 14 && std::equal(bytes.begin(), bytes.begin() + 4, "MThd");
        ASSERT_EQ(result, midi ? 0 : -1);
        ASSERT_EQ(Loaded_size, static_cast<long>(bytes.size()));
        if (!midi) continue;
        const Walk w = walk_chunks(bytes);
        EXPECT_EQ(Header, Buffer_top);
        EXPECT_EQ(Format, int16_t(bytes[8] << 8 | bytes[9]));
        EXPECT_EQ(Division, int16_t(bytes[12] << 8 | bytes[13]));
        EXPECT_EQ(track_offsets(), w.tops);
        for (size_t i = 0; i < w.ends.size(); ++i)
            EXPECT_EQ(off(Ch_end[i]), w.ends[i]);
    }
    EXPECT_GT(files, 0);
}

TEST_F(Loader, CorpusOddities) {
    const fs::path corpus = fs::path(SMF98_SOURCE_DIR) / ".." / "shared" / "corpus" / "jazz-soft";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    struct Case {
        const char* file;
        int result;
        long first_track; // -1: none
        long first_end;
    };
    const Case cases[] = {
        {"test-empty-file.mid", -1, -1, -1},
        {"test-not-a-midi-file.mid", -1, -1, -1},
        {"test-non-midi-track.mid", 0, -1, -1},             // a Junk chunk before the track
        {"test-corrupt-file-missing-byte.mid", 0, 22, 267}, // length one past the end
        {"test-empty.mid", 0, 22, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Given the corpus file, under an 8.3 name
        std::ifstream in(corpus / c.file, std::ios::binary);
        ASSERT_TRUE(in) << "missing from the corpus";
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        // When it is loaded
        // Then the result and the first track are as the file's bytes make them
        EXPECT_EQ(load(bytes), c.result);
        if (c.result == 0) {
            EXPECT_EQ(off(Ch_top[0]), c.first_track);
            EXPECT_EQ(off(Ch_end[0]), c.first_end);
        }
    }
}

} // namespace

namespace {

TEST_F(Loader, TheLoadReturnsWhyItFailedAndPrintsNothing) {
    // Given files of every outcome, and a read limit of 100 bytes
    write_file("GOOD.MID", cat({mthd(0, 1, 96), tracks(1)}));
    write_file("TEXT.MID", Bytes(40, 'x'));
    write_file("LONG.MID", cat({mthd(0, 1, 96), track_of_size(100)}));
    write_file("EDGE.MID", cat({mthd(0, 1, 96), track_of_size(100 - 22)}));
    fs::create_directory(dir_ / "SUB");
    ASSERT_EQ(::mkfifo((dir_ / "PIPE.MID").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "GONE.MID", dir_ / "LINK.MID");
    const Load_limits limits{100};
    struct Case {
        const char* file;
        Load_error result;
        std::string reason;  // load_reason()
        std::string message; // what smf98 prints for it
    };
    const Case cases[] = {
        {"GOOD.MID", Load_error::none, "", ""},
        {"EDGE.MID", Load_error::none, "", ""},
        {"TEXT.MID", Load_error::no_header, "no MThd header found", "can't find MThd\n"},
        {"LONG.MID", Load_error::too_large, "larger than 100 bytes",
         "LONG.MID is larger than 100 bytes\n"},
        {"NONE.MID", Load_error::cant_open, "No such file or directory", "NONE.MID can't find"},
        {"SUB", Load_error::cant_open, "Is a directory", "SUB can't find"},
        {"PIPE.MID", Load_error::cant_open, "Not a regular file", "PIPE.MID can't find"},
        {"/dev/zero", Load_error::cant_open, "Not a regular file", "/dev/zero can't find"},
        {"LINK.MID", Load_error::cant_open, "No such file or directory", "LINK.MID can't find"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        platform::console_reset();
        platform::console_start_headless();
        // When it is loaded with those limits
        // Then the reason is returned, recorded and given in words, and nothing is printed
        EXPECT_EQ(load_smf(c.file, limits).failure, c.result);
        EXPECT_EQ(loaded_song().failure, c.result);
        EXPECT_EQ(load_reason(), c.reason);
        EXPECT_EQ(load_message(c.result, c.file, limits), c.message);
        EXPECT_EQ(platform::screen_row(1), std::string(platform::screen_cols, ' '));
    }
}

TEST_F(Loader, GetFilePrintsSmf98sMessagesAtTheCursor) {
    // Given a file one byte over smf98's limit, a file of text, and a missing one
    write_file("HUGE.MID", cat({mthd(0, 1, 96), track_of_size(Read_limit + 1 - 22)}));
    write_file("TEXT.MID", Bytes(40, 'x'));
    struct Case {
        const char* file;
        std::string row; // row 1 after the load, its first characters
    };
    const Case cases[] = {
        {"HUGE.MID", "HUGE.MID is larger than 122880 bytes"},
        {"TEXT.MID", "can't find MThd"},
        {"NONE.MID", "NONE.MID can't find"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        platform::console_reset();
        platform::console_start_headless();
        // When smf98 loads it
        EXPECT_EQ(get_file(c.file), -1);
        // Then row 1 holds smf98's own words, and only they
        const std::string row = platform::screen_row(1);
        EXPECT_EQ(row, c.row + std::string(platform::screen_cols - c.row.size(), ' '));
    }
    // smf98's message has no line end after "can't find": the cursor stays behind it
    EXPECT_EQ(platform::wherey(), 1);
    EXPECT_EQ(platform::wherex(), static_cast<int>(std::string("NONE.MID can't find").size()) + 1);
    EXPECT_EQ(get_file("TEXT.MID"), -1);
    EXPECT_EQ(platform::wherey(), 2) << "can't find MThd ends its line";
    EXPECT_EQ(platform::wherex(), 1);
}

} // namespace
