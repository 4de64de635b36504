// The file's system exclusive events sent by smf98play's player (Send_sysex): every 0xF0
// event whole and every 0xF7 escape as its bytes, in their place among the channel
// messages of their tick; without Send_sysex (smf98's player) none of them.
#include "player_fixture.h"

namespace {

using testsupport::operator+;

class SysexTest : public PlayerTest {};

TEST_F(SysexTest, EventsAreSentWholeInTheirPlace) {
    struct Case {
        const char* name;
        Bytes events;             // between a note-on at tick 1 and a program change after it
        Bytes sent;               // what goes out between those two
        bool old_reads_it = true; // the old scan for 0xF7 steps over it as the file means
    };
    const Case cases[] = {
        {"GM on",
         {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
         {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {"an escape's bytes as they stand",
         {0x00, 0xF7, 0x03, 0xF8, 0xFA, 0xFC},
         {0xF8, 0xFA, 0xFC}},
        // A sysex in two packets: the first without its 0xF7, the rest in an escape
        {"split in two packets",
         {0x00, 0xF0, 0x03, 0x43, 0x10, 0x4C, 0x00, 0xF7, 0x03, 0x00, 0x7E, 0xF7},
         {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x7E, 0xF7},
         false},
        // Read by its length: an 0xF7 inside the data does not end it
        {"an F7 inside",
         {0x00, 0xF0, 0x04, 0x01, 0xF7, 0x02, 0xF7},
         {0xF0, 0x01, 0xF7, 0x02, 0xF7},
         false},
        // A length of two bytes (130): the data sent, not the length
        {"a long one", Bytes{0x00, 0xF0, 0x81, 0x02} + Bytes(129, 0x11) + Bytes{0xF7},
         Bytes{0xF0} + Bytes(129, 0x11) + Bytes{0xF7}},
        {"empty", {0x00, 0xF0, 0x00}, {0xF0}, false},
    };
    for (const bool send : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (send ? "" : ", not sent"));
            // Given the events between two channel messages of tick 1, and a note at tick 2
            Send_sysex = send;
            platform::midi_sink_clear_recorded();
            const Bytes track = Bytes{0x00, 0x90, 0x3C, 0x40} + c.events +
                                Bytes{0x00, 0xC0, 0x05, 0x01, 0x91, 0x30, 0x60} +
                                testsupport::end_of_track();
            set_track(0, track);
            start_play();

            // When the first tick comes
            ticks(1);

            // Then they are sent whole between the two messages (not sent: nothing, where
            // the old scan reads the file as it is meant), and the track goes on to tick 2
            if (!send && !c.old_reads_it) continue;
            const Bytes between = send ? c.sent : Bytes{};
            const Bytes want = Bytes{0x90, 0x3C, 0x40} + between + Bytes{0xC0, 0x05};
            EXPECT_EQ(sent(), want);
            platform::midi_sink_clear_recorded();
            ticks(1);
            EXPECT_EQ(sent(), (Bytes{0x91, 0x30, 0x60}));
            end_play();
        }
    }
}

TEST_F(SysexTest, ASysexCutByTheTracksEndIsNotSent) {
    // Given an 0xF0 event whose length runs past the end of its track
    Send_sysex = true;
    set_track(0, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x05, 0x7E, 0x7F, 0xF7});
    start_play();
    // When its tick comes
    ticks(1);
    // Then nothing of it goes out, and the track is finished
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(Midi[0].pointer, nullptr);
}

TEST_F(SysexTest, ASysexIsReadByItsLengthInEveryWalkOfTheTrack) {
    // Given a sysex whose data holds an 0xF7 and a 0x90 after it (the old scan would read
    // the rest as a note and a delta time), then a note 10 ticks on
    Send_sysex = true;
    set_track(0, {0x00, 0xF0, 0x05, 0x01, 0xF7, 0x90, 0x20, 0xF7, 0x0A, 0x90, 0x3C, 0x40, 0x00,
                  0xFF, 0x2F, 0x00});
    // When the step of its event is read, Then it is one sysex event of five bytes
    const Event_step e = step_event(Ch_top[0] + 1, Ch_end[0], 0x90);
    ASSERT_EQ(e.kind, Event_kind::sysex);
    EXPECT_EQ(e.data_bytes, 5);
    EXPECT_EQ(e.next, Ch_top[0] + 8);
    // and the track plays the note at tick 11, after 10 ticks of nothing
    start_play();
    ticks(10);
    EXPECT_EQ(sent(), (Bytes{0xF0, 0x01, 0xF7, 0x90, 0x20, 0xF7}));
    platform::midi_sink_clear_recorded();
    ticks(1);
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));
}

} // namespace
