// smf98play and smf98split take the same tracks of a file: chunks of other types before,
// between and after the track chunks are stepped over by both programs, which smf98
// does not do.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/midi_log.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Bytes;
using testsupport::cat;
using testsupport::mthd;
using testsupport::mtrk;

const std::string Play = SMF98_BINARY_DIR "/smf98play";
const std::string Split = SMF98_BINARY_DIR "/smf98split";

int run(const std::string& command) {
    const int raw = std::system((command + " 2>/dev/null").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A track of one note on the given channel, a tick after the start.
Bytes note_track(unsigned channel) {
    const auto on = static_cast<unsigned char>(0x90 | channel);
    return mtrk({0x01, on, 0x3C, 0x40, 0x10, on, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
}

// The note-on status bytes of a log or of a merged file's track: the channels heard.
std::set<unsigned> channels_in_log(const std::string& path) {
    std::set<unsigned> channels;
    for (const testsupport::LogByte& b : testsupport::read_midi_log(path))
        if ((b.byte & 0xF0) == 0x90) channels.insert(b.byte & 0x0F);
    return channels;
}

TEST(ChunkWalkE2e, TracksPastChunksOfOtherTypesArePlayedAsTheyAreConverted) {
    if (!std::filesystem::exists(Play) || !std::filesystem::exists(Split))
        GTEST_SKIP() << "smf98play and smf98split were not built";
    testsupport::TempDir dir("smf98-chunk-walk");
    ASSERT_TRUE(dir.made());
    const Bytes xfih{'X', 'F', 'I', 'H', 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes empty{'J', 'u', 'n', 'k', 0, 0, 0, 0};
    struct Case {
        const char* what;
        Bytes file;
        std::set<unsigned> channels;
    };
    const Case cases[] = {
        {"a 10-byte chunk between two tracks",
         cat({mthd(1, 2, 96), note_track(0), xfih, note_track(1)}),
         {0, 1}},
        {"a chunk before the first track",
         cat({mthd(1, 2, 96), xfih, note_track(0), note_track(2)}),
         {0, 2}},
        {"two chunks in a row, one empty, and one after the last track",
         cat({mthd(1, 3, 96), note_track(0), xfih, empty, note_track(3), note_track(4), xfih}),
         {0, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given the file
        const std::string song = dir.file("song.mid");
        testsupport::write_bytes(song, c.file);
        // When smf98play renders it to a log and smf98split merges it into one track
        const std::string log = dir.file("song.log");
        const std::string merged = dir.file("merged.mid");
        ASSERT_EQ(run(Play + " --render log:" + log + " " + song), 0);
        ASSERT_EQ(run(Split + " --format 0 " + song + " " + merged), 0);
        // Then both hold every track's note: the channels played are the channels converted
        EXPECT_EQ(channels_in_log(log), c.channels);
        std::set<unsigned> converted;
        for (unsigned char b : testsupport::read_bytes(merged))
            if ((b & 0xF0) == 0x90) converted.insert(b & 0x0F);
        EXPECT_EQ(converted, c.channels);
    }
}

} // namespace
