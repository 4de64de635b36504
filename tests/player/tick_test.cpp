// The tick handler under the test clock: event rules, delta rules, running status, tempo
// events, end of track, the bounds of each track, and one end of interrupt per interrupt.
#include <algorithm>

#include "platform/sinks/midi_sink_test_hooks.h"
#include "player_fixture.h"

namespace {

using platform::IoAccess;
using testsupport::operator+;

class TickTest : public PlayerTest {};

TEST_F(TickTest, TicksFallOnEveryEighthInterrupt) {
    // Given a track whose first event is due on the first tick
    set_track(0, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    platform::midi_sink_clear_recorded();

    // When seven interrupts come, then the eighth
    platform::dispatcher_run_interrupts(7);
    const Bytes after_seven = sent();
    platform::dispatcher_run_interrupts(1);

    // Then only the eighth is a tick
    EXPECT_TRUE(after_seven.empty());
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(Cnt, 8);
}

TEST_F(TickTest, TimeOneIsDueInTheFirstTickAndTimeFiveInTheFifth) {
    // Given track 0 at delta 1 and track 1 at delta 5
    set_track(0, {0x01, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00});
    set_track(1, {0x05, 0xC1, 0x07, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    ASSERT_EQ(Midi[0].time, 1u);
    ASSERT_EQ(Midi[1].time, 5u);

    // When four ticks pass, then a fifth
    ticks(4);
    const Bytes after_four = sent();
    ticks(1);

    // Then track 0 sent in the first tick and track 1 only in the fifth
    EXPECT_EQ(after_four, (Bytes{0xC0, 0x05}));
    EXPECT_EQ(sent(), (Bytes{0xC0, 0x05, 0xC1, 0x07}));
}

TEST_F(TickTest, ThreeMessagesAtDeltaZeroGoInOneTickThenTheNextDeltaIsLoaded) {
    // Given a chord of three note-ons separated by zero deltas, then a delta of 0x60
    set_track(0, {0x00, 0x90, 0x3C, 0x40, 0x00, 0x90, 0x40, 0x41, 0x00, 0x90,
                  0x43, 0x42, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    start_play();

    // When one tick passes
    ticks(1);

    // Then all three went out in file order and time holds the delta after the third
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40, 0x90, 0x40, 0x41, 0x90, 0x43, 0x42}));
    EXPECT_EQ(Midi[0].time, 0x60u);
    ASSERT_NE(Midi[0].pointer, nullptr);
    EXPECT_EQ(*Midi[0].pointer, 0x80);
}

TEST_F(TickTest, RunningStatusIsSentWithItsStatusByte) {
    // Given a note-on and a second one written with running status
    set_track(0, {0x00, 0x92, 0x3C, 0x40, 0x00, 0x3E, 0x41, 0x00, 0xFF, 0x2F, 0x00});
    start_play();

    // When the tick comes
    ticks(1);

    // Then both carry the status byte
    EXPECT_EQ(sent(), (Bytes{0x92, 0x3C, 0x40, 0x92, 0x3E, 0x41}));
    EXPECT_EQ(Midi[0].status, 0x92);
}

TEST_F(TickTest, ATrackThatBeginsWithDataBytesUsesStatus0x90) {
    // Given a track whose first event has no status byte
    set_track(0, {0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    start_play();

    // When the tick comes
    ticks(1);

    // Then the message goes out as a note-on
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));
}

TEST_F(TickTest, DataBytesPerStatus) {
    struct Case {
        uint8_t status;
        int data_bytes;
    };
    // Program change and channel pressure take one; the others two, the system bytes that
    // stand where an event begins too.
    const Case cases[] = {{0x80, 2}, {0x9F, 2}, {0xA3, 2}, {0xB0, 2}, {0xC0, 1},
                          {0xCF, 1}, {0xD0, 1}, {0xDF, 1}, {0xE0, 2}, {0xEF, 2},
                          {0xF4, 2}, {0xF5, 2}, {0xF8, 2}, {0xFE, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << std::hex << int(c.status));
        // Given the message followed by a zero delta and a marker program change
        platform::midi_sink_clear_recorded();
        Bytes track{0x00, c.status, 0x11};
        if (c.data_bytes == 2) track.push_back(0x22);
        track.insert(track.end(), {0x00, 0xC9, 0x33, 0x00, 0xFF, 0x2F, 0x00});
        set_track(0, track);
        start_play();

        // When the tick comes
        ticks(1);

        // Then the status goes out with its data bytes and the marker after them
        Bytes expected{c.status, 0x11};
        if (c.data_bytes == 2) expected.push_back(0x22);
        expected.insert(expected.end(), {0xC9, 0x33});
        EXPECT_EQ(sent(), expected);
    }
}

TEST_F(TickTest, EndOfTrackRetiresATrackWhileTheOthersGoOn) {
    // Given track 0 ending on the first tick and track 1 sending on ticks 1 and 3
    set_track(0, {0x00, 0xFF, 0x2F, 0x00, 0x00, 0x90, 0x01, 0x01});
    set_track(1, {0x00, 0xC1, 0x01, 0x02, 0xC1, 0x02, 0x00, 0xFF, 0x2F, 0x00});
    start_play();

    // When the first tick comes
    ticks(1);

    // Then track 0 is finished at once, its bytes after the end never read
    EXPECT_EQ(Midi[0].pointer, nullptr);
    EXPECT_EQ(sent(), (Bytes{0xC1, 0x01}));

    // When two more ticks come
    ticks(2);

    // Then track 1 went on, and is finished too after its own end
    EXPECT_EQ(sent(), (Bytes{0xC1, 0x01, 0xC1, 0x02}));
    EXPECT_EQ(Midi[1].pointer, nullptr);
}

TEST_F(TickTest, TracksDueInOneTickGoInTrackOrder) {
    // Given tracks 2, 0 and 1 all due on the first tick
    set_track(2, {0x00, 0xC2, 0x02, 0x00, 0xFF, 0x2F, 0x00});
    set_track(0, {0x00, 0xC0, 0x00, 0x00, 0xC0, 0x10, 0x00, 0xFF, 0x2F, 0x00});
    set_track(1, {0x00, 0xC1, 0x01, 0x00, 0xFF, 0x2F, 0x00});
    start_play();

    // When the tick comes
    ticks(1);

    // Then all of track 0 goes first, then track 1, then track 2
    EXPECT_EQ(sent(), (Bytes{0xC0, 0x00, 0xC0, 0x10, 0xC1, 0x01, 0xC2, 0x02}));
}

TEST_F(TickTest, TempoEventsSetTheTickLengthAndTheTimer) {
    struct Case {
        int16_t division;
        uint32_t tempo;
        uint16_t count;
    };
    const Case cases[] = {
        {96, 5208, 1627},
        {480, 1041, 325},
        // An SMPTE division is negative as an int: widened with its sign it divides to 0,
        // and the timer is loaded with 0, its longest period.
        {static_cast<int16_t>(0xE728), 0, 0},
        {static_cast<int16_t>(0x8000), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "division " << c.division);
        // Given a tempo event of 500,000 us per quarter note on the first tick
        Division = c.division;
        set_track(0, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00});
        start_play();

        // When the tick comes
        platform::io_trace_start();
        ticks(1);
        platform::io_trace_stop();

        // Then TEMPO is microseconds per tick and counter 0 got its count
        EXPECT_EQ(TEMPO, c.tempo);
        std::vector<IoAccess> timer;
        for (const IoAccess& a : platform::io_trace())
            if (a.is_write && (a.port == 0x77 || a.port == 0x71)) timer.push_back(a);
        ASSERT_EQ(timer.size(), 3u);
        EXPECT_EQ(timer[0].port, 0x77);
        EXPECT_EQ(timer[0].value, 0x34);
        EXPECT_EQ(timer[1].value, c.count & 0xFF);
        EXPECT_EQ(timer[2].value, c.count >> 8);
        EXPECT_EQ(platform::pit_counter0_period(), c.count == 0 ? 65'536u : c.count);
        EXPECT_EQ(platform::pit_counter0_reload(), 0u);
    }
}

TEST_F(TickTest, ATempoEventWithDivisionZeroIsPassedOver) {
    // Given a tempo event, then a note, in a file whose division is 0
    Division = 0;
    TEMPO = 4000;
    set_track(0, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF,
                  0x2F, 0x00});
    start_play();

    // When the tick comes
    platform::io_trace_start();
    ticks(1);
    platform::io_trace_stop();

    // Then TEMPO and the timer stay as they were and the track goes on
    EXPECT_EQ(TEMPO, 4000u);
    for (const IoAccess& a : platform::io_trace())
        EXPECT_NE(a.port, 0x77);
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));
}

TEST_F(TickTest, ANewTempoCutsTheRunningPeriodOfCounter0) {
    // Given counter 0 at TEMPO 1041 (count 325) and a tempo event doubling the tick
    Division = 480;
    TEMPO = 1041;
    set_track(0, {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    platform::dispatcher_run_interrupts(2);
    ASSERT_EQ(platform::pit_counter0_period(), 325u);

    // When the tick with the tempo event comes, then two interrupts more
    platform::dispatcher_run_interrupts(5);
    const uint64_t before = platform::clock_now_us();
    platform::dispatcher_run_interrupts(1);
    const uint64_t t0 = platform::clock_now_us();
    ASSERT_EQ(TEMPO, 2083u); // 1,000,000 / 480
    const uint32_t during = platform::pit_counter0_period();
    platform::dispatcher_run_interrupts(1);
    const uint64_t t1 = platform::clock_now_us();
    platform::dispatcher_run_interrupts(1);
    const uint64_t t2 = platform::clock_now_us();

    // Then the tick came after the old 325 counts and the new count runs from it at once:
    // 650 counts at 2.5 MHz
    EXPECT_EQ(t0 - before, 130u);
    EXPECT_EQ(during, 650u);
    EXPECT_EQ(platform::pit_counter0_reload(), 0u);
    EXPECT_EQ(t1 - t0, 260u);
    EXPECT_EQ(t2 - t1, 260u);
}

TEST_F(TickTest, AMetaLengthWrittenInTwoBytesIsSteppedWhole) {
    // Given a text event whose length 255 is written 0x81 0x7F, with a note planted 129
    // bytes after the first length byte, and a real note after the text
    Bytes track{0x00, 0xFF, 0x01, 0x81, 0x7F};
    Bytes text(255, 0x20);
    const size_t landing = 128; // 129 bytes after the first length byte
    text[landing] = 0x00;
    text[landing + 1] = 0x91;
    text[landing + 2] = 0x3C;
    text[landing + 3] = 0x40;
    text[landing + 4] = 0x7F;
    track.insert(track.end(), text.begin(), text.end());
    track.insert(track.end(), {0x00, 0x90, 0x3E, 0x40, 0x7F});
    set_track(0, track);
    start_play();

    // When the tick comes
    ticks(1);

    // Then only the note after the whole text went out in that tick
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3E, 0x40}));
    EXPECT_EQ(Midi[0].time, 0x7Fu);
}

// Text that reads as notes wherever a step lands in it: a handler that stepped over
// too little would send some of them.
Bytes note_like_text(size_t n) {
    const Bytes pattern = {0x00, 0x91, 0x30, 0x31};
    Bytes text(n);
    for (size_t k = 0; k < n; ++k)
        text[k] = pattern[k % pattern.size()];
    return text;
}

TEST_F(TickTest, A200ByteTextBeforeFourNotesLetsExactlyTheNotesOut) {
    // Given a text event of 200 bytes (length 0x81 0x48) whose text reads as notes, then
    // four notes, each on and off, and the end of the track
    Bytes track = Bytes{0x00, 0xFF, 0x01, 0x81, 0x48} + note_like_text(200);
    Bytes notes;
    for (uint8_t key : {0x3C, 0x3E, 0x40, 0x41}) {
        track.insert(track.end(), {0x00, 0x90, key, 0x40, 0x10, 0x80, key, 0x00});
        notes.insert(notes.end(), {0x90, key, 0x40, 0x80, key, 0x00});
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    set_track(0, track);
    start_play();

    // When the piece is played to its end
    ticks(80);

    // Then exactly the 24 note bytes went out, and the track finished at its end
    EXPECT_EQ(sent(), notes);
    EXPECT_EQ(sent().size(), 24u);
    EXPECT_EQ(Midi[0].pointer, nullptr);
}

// The event with note-like data of the given size, then a note and the end of the track.
Bytes before_a_note(const Bytes& head, size_t body) {
    return Bytes{0x00} + head + note_like_text(body) +
           Bytes{0x00, 0x92, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};
}

TEST_F(TickTest, MetaAndEscapeLengthsAreSteppedWholeAndNeverPastTheTrack) {
    struct Case {
        const char* what;
        Bytes track;
        Bytes sent; // in the first tick
    };
    const Bytes note = {0x92, 0x3C, 0x40};
    const Bytes first = {0x90, 0x3C, 0x40};
    const Case cases[] = {
        {"meta 127", before_a_note({0xFF, 0x01, 0x7F}, 127), note},
        {"meta 128", before_a_note({0xFF, 0x01, 0x81, 0x00}, 128), note},
        {"meta 200", before_a_note({0xFF, 0x05, 0x81, 0x48}, 200), note},
        {"meta 16,384", before_a_note({0xFF, 0x7F, 0x81, 0x80, 0x00}, 16384), note},
        {"escape 127", before_a_note({0xF7, 0x7F}, 127), note},
        {"escape 128", before_a_note({0xF7, 0x81, 0x00}, 128), note},
        // A note, then an event whose length runs past the track's data: it finishes.
        {"meta length past the data",
         {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x81, 0x00, 0x41},
         first},
        {"meta length of 2^28 - 1",
         {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F},
         first},
        {"meta length cut off", {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x81, 0x80}, first},
        {"escape length cut off", {0x00, 0x90, 0x3C, 0x40, 0x00, 0xF7, 0x81}, first},
        {"escape length of 2 MB",
         {0x00, 0x90, 0x3C, 0x40, 0x00, 0xF7, 0x81, 0x80, 0x80, 0x00, 0x00},
         first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given the track
        platform::midi_sink_clear_recorded();
        set_track(0, c.track);
        start_play();

        // When the first tick comes
        ticks(1);

        // Then only the notes outside the event went out, and the track ended
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(Midi[0].pointer, nullptr);
        end_play();
    }
}

TEST_F(TickTest, SystemExclusiveIsSkippedToItsFirstF7) {
    struct Case {
        const char* name;
        Bytes event;
    };
    const Case cases[] = {
        {"F0 scanned to F7", {0xF0, 0x04, 0x41, 0x10, 0x42, 0xF7}},
        {"length byte scanned like the data", {0xF0, 0xF7}},
        {"F7 event skipped by its length", {0xF7, 0x03, 0x43, 0x12, 0xF7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given the event followed by a zero delta and a program change
        platform::midi_sink_clear_recorded();
        Bytes track{0x00};
        track.insert(track.end(), c.event.begin(), c.event.end());
        track.insert(track.end(), {0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00});
        set_track(0, track);
        start_play();

        // When the tick comes
        ticks(1);

        // Then only the program change reached the interface
        EXPECT_EQ(sent(), (Bytes{0xC0, 0x05}));
    }
}

TEST_F(TickTest, AFourByteDeltaEndsWithItsFourthByteAddedWhole) {
    // Given a delta 0x80 0x80 0x80 0x85 after the first event: 133 ticks, not 5
    set_track(0, {0x00, 0xC0, 0x01, 0x80, 0x80, 0x80, 0x85, 0xC0, 0x02, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    ticks(1);
    ASSERT_EQ(Midi[0].time, 133u);

    // When 132 more ticks pass, then one more
    ticks(132);
    const Bytes before = sent();
    ticks(1);

    // Then the second event is due on the 133rd tick after the first
    EXPECT_EQ(before, (Bytes{0xC0, 0x01}));
    EXPECT_EQ(sent(), (Bytes{0xC0, 0x01, 0xC0, 0x02}));
}

TEST_F(TickTest, AZeroDeltaWrittenInSeveralBytesIsDueAtOnce) {
    struct Case {
        const char* name;
        Bytes zero;
    };
    const Case cases[] = {
        {"one byte", {0x00}}, {"two bytes", {0x80, 0x00}}, {"three bytes", {0x80, 0x80, 0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given two messages separated by a zero delta, then a delta of 2
        platform::midi_sink_clear_recorded();
        Bytes track{0x00, 0xC0, 0x01};
        track.insert(track.end(), c.zero.begin(), c.zero.end());
        track.insert(track.end(), {0xC0, 0x02, 0x02, 0xC0, 0x03, 0x00, 0xFF, 0x2F, 0x00});
        set_track(0, track);
        start_play();

        // When the first tick comes
        ticks(1);

        // Then both went out in it, and the track waits two ticks, not 2^32
        EXPECT_EQ(sent(), (Bytes{0xC0, 0x01, 0xC0, 0x02}));
        EXPECT_EQ(Midi[0].time, 2u);
        ticks(2);
        EXPECT_EQ(sent(), (Bytes{0xC0, 0x01, 0xC0, 0x02, 0xC0, 0x03}));
    }
}

TEST_F(TickTest, ATrackEndsWhereItsDataEnds) {
    struct Case {
        const char* name;
        Bytes track;
        Bytes sent;
    };
    // Each track lies in a block of exactly its size: a read past it is caught.
    const Case cases[] = {
        {"no end-of-track event", {0x00, 0x90, 0x3C, 0x40}, {0x90, 0x3C, 0x40}},
        {"delta time cut off", {0x00, 0x90, 0x3C, 0x40, 0x81, 0x80}, {0x90, 0x3C, 0x40}},
        {"message cut off", {0x00, 0xC0, 0x01, 0x00, 0x90, 0x3C}, {0xC0, 0x01}},
        {"status byte alone", {0x00, 0xC0, 0x01, 0x00, 0xE0}, {0xC0, 0x01}},
        {"sysex without F7", {0x00, 0xC0, 0x01, 0x00, 0xF0, 0x05, 0x7E, 0x00}, {0xC0, 0x01}},
        {"meta length past the end",
         {0x00, 0xC0, 0x01, 0x00, 0xFF, 0x01, 0x09, 0x41},
         {0xC0, 0x01}},
        {"meta head cut off", {0x00, 0xC0, 0x01, 0x00, 0xFF, 0x01}, {0xC0, 0x01}},
        {"tempo data cut off", {0x00, 0xC0, 0x01, 0x00, 0xFF, 0x51, 0x03, 0x07}, {0xC0, 0x01}},
        {"F7 length past the end", {0x00, 0xC0, 0x01, 0x00, 0xF7, 0x04, 0x01}, {0xC0, 0x01}},
        {"first delta time cut off", {0x81, 0x80}, {}},
        {"empty track", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given the track, and the tempo left alone by a cut-off tempo event
        platform::midi_sink_clear_recorded();
        TEMPO = 1041;
        set_track(0, c.track);
        start_play();

        // When many ticks pass
        ticks(40);

        // Then what was whole went out and the track is finished, nothing read past it
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(Midi[0].pointer, nullptr);
        EXPECT_EQ(TEMPO, 1041u);
    }
}

TEST_F(TickTest, OneEndOfInterruptPerInterruptAsTheLastAccess) {
    // Given a track that sends on the first tick
    set_track(0, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    start_play();

    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(::testing::Message() << "interrupt " << n);
        // When one interrupt comes
        platform::io_trace_start();
        ASSERT_EQ(platform::dispatcher_run_interrupts(1), 1);
        platform::io_trace_stop();

        // Then it ends with the one end of interrupt it writes
        const std::vector<IoAccess>& trace = platform::io_trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_TRUE(trace.back().is_write);
        EXPECT_EQ(trace.back().port, 0x00);
        EXPECT_EQ(trace.back().value, 0x20);
        const auto eois = std::count_if(trace.begin(), trace.end(), [](const IoAccess& a) {
            return a.is_write && a.port == 0x00;
        });
        EXPECT_EQ(eois, 1);
        EXPECT_FALSE(platform::pic_irq0_in_service());
    }
    EXPECT_EQ(sent(), (Bytes{0x90, 0x3C, 0x40}));
}

TEST_F(TickTest, AfterEveryTrackFinishedTheHandlerGoesOnAndSendsNothing) {
    // Given a piece that is over after its first tick
    set_track(0, {0x00, 0xC0, 0x01, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    ticks(1);
    const uint64_t eois = platform::pic_eoi_count();

    // When a hundred more ticks pass
    const int taken = platform::dispatcher_run_interrupts(800);

    // Then the handler took every interrupt, acknowledged each and sent nothing more
    EXPECT_TRUE(playing());
    EXPECT_EQ(taken, 800);
    EXPECT_EQ(platform::pic_eoi_count() - eois, 800u);
    EXPECT_EQ(sent(), (Bytes{0xC0, 0x01}));
}

TEST_F(TickTest, ARequestWaitsWhileTheForegroundHoldsInterruptsOff) {
    // Given a playing track and the foreground holding interrupts off
    set_track(0, {0x00, 0xC0, 0x01, 0x00, 0xFF, 0x2F, 0x00});
    start_play();
    platform::dispatcher_run_interrupts(7);
    platform::disable();

    // When the tick's interrupt is raised
    const int taken = platform::dispatcher_run_interrupts(1);

    // Then it waits, and runs as soon as interrupts are enabled
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(platform::pic_irq0_requested());
    EXPECT_TRUE(sent().empty());
    platform::enable();
    EXPECT_EQ(sent(), (Bytes{0xC0, 0x01}));
    EXPECT_FALSE(platform::pic_irq0_requested());
}

} // namespace
