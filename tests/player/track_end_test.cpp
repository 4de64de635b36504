// Playback of loaded files whose track chunks declare a wrong length: each track plays
// to its end-of-track event, the next chunk's tag, or the end of the loaded data.
#include <vector>

#include "player_fixture.h"
#include "support/temp_dir.h"
#include "support/track_lengths.h"

namespace {

using testsupport::mthd;
using testsupport::mtrk;
using testsupport::operator+;

class TrackEndTest : public PlayerTest {
  protected:
    void SetUp() override {
        PlayerTest::SetUp();
        ASSERT_TRUE(dir_.entered());
        testsupport::use_buffers(work_buffer_);
    }

    void TearDown() override {
        end_play();
        smf_free_buffer();
        Buffer = F_buff = nullptr;
        PlayerTest::TearDown();
    }

    // Loads the file, plays it for n ticks and returns what went out.
    Bytes play_file(const Bytes& file, int n) {
        testsupport::write_bytes("T.MID", file);
        EXPECT_EQ(get_file("T.MID"), 0);
        platform::midi_sink_clear_recorded();
        start_play();
        ticks(n);
        return sent();
    }

    testsupport::EnteredTempDir dir_{"smf98-track-end"};
    std::vector<unsigned char> work_buffer_;
};

// Two notes on two channels, 96 ticks apart, with end of track; and without it.
const Bytes Notes = {0x00, 0x90, 0x3C, 0x40, 0x60, 0x91, 0x3E, 0x40, 0x60, 0x80,
                     0x3C, 0x00, 0x60, 0x81, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00};
const Bytes Notes_open(Notes.begin(), Notes.end() - 4);
const Bytes Played = {0x90, 0x3C, 0x40, 0x91, 0x3E, 0x40, 0x80, 0x3C, 0x00, 0x81, 0x3E, 0x00};

TEST_F(TrackEndTest, EveryEventOfATrackPlaysWhateverItsDeclaredLength) {
    struct Case {
        const char* what;
        Bytes file;
        Bytes played;
    };
    const long right = static_cast<long>(Notes.size());
    const Bytes cut(Notes.begin(), Notes.begin() + 15); // ends inside the last note off
    const Case cases[] = {
        {"right", mthd(0, 1, 96) + mtrk(Notes), Played},
        {"short by one event", mthd(0, 1, 96) + mtrk(Notes, right - 4), Played},
        {"short by half the track", mthd(0, 1, 96) + mtrk(Notes, right / 2), Played},
        {"0", mthd(0, 1, 96) + mtrk(Notes, 0), Played},
        {"longer than the file", mthd(0, 1, 96) + mtrk(Notes, 5000), Played},
        {"a second MTrk right after a track without end of track",
         mthd(1, 2, 96) + mtrk(Notes_open) + mtrk({0x00, 0x92, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00}),
         Bytes{0x90, 0x3C, 0x40, 0x92, 0x40, 0x40, 0x91, 0x3E, 0x40, 0x80, 0x3C, 0x00, 0x81, 0x3E,
               0x00}},
        {"a truncated last event after a short length", mthd(0, 1, 96) + mtrk(cut, 8),
         Bytes(Played.begin(), Played.begin() + 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a file whose first track declares the case's length
        // When it is played past its last event
        const Bytes played = play_file(c.file, 400);

        // Then every complete event went out, in order, and every track finished
        EXPECT_EQ(played, c.played);
        for (const track_state& t : Midi) {
            EXPECT_EQ(t.pointer, nullptr);
        }
        end_play();
    }
}

TEST_F(TrackEndTest, AWrongMiddleLengthLosesNoLaterTrack) {
    // Given the three-track file with its right lengths
    // When it is played past its last event
    const Bytes right = play_file(testsupport::three_tracks(-1), 400);
    end_play();

    // Then every note of the three tracks went out, in time order and track order
    const Bytes all = {0x90, 0x3C, 0x40, 0x92, 0x43, 0x40, 0x91, 0x3E, 0x40,
                       0x80, 0x3C, 0x00, 0x91, 0x3E, 0x00, 0xC1, 0x05, 0x82,
                       0x43, 0x00, 0x91, 0x40, 0x40, 0x91, 0x40, 0x00};
    ASSERT_EQ(right, all);

    for (const testsupport::Wrong_length& c : testsupport::wrong_middle_lengths()) {
        SCOPED_TRACE(c.what);
        // Given the file whose middle track declares the wrong length
        // When it is played past its last event
        const Bytes played = play_file(testsupport::three_tracks(c.length), 400);

        // Then the same bytes went out, and every track finished
        EXPECT_EQ(played, right);
        for (const track_state& t : Midi) {
            EXPECT_EQ(t.pointer, nullptr);
        }
        end_play();
    }
}

} // namespace
