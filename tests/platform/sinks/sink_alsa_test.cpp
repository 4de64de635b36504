// The ALSA sequencer sink. This machine may have no sequencer: then opening must fail
// with its message, and the tests that need one are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_alsa.h"

namespace {

using platform::MidiMessage;
using platform::MidiStreamParser;

bool have_sequencer() {
    return std::filesystem::exists("/dev/snd/seq");
}

class SinkAlsa : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::midi_sink_reset(); // no closing hook of a machine an earlier test ran
    }
    void TearDown() override { platform::midi_sink_close(); }
};

snd_seq_event_t event_of(std::initializer_list<uint8_t> bytes) {
    MidiStreamParser parser;
    MidiMessage m;
    snd_seq_event_t ev{};
    bool done = false;
    for (uint8_t b : bytes)
        done = parser.feed(b, &m);
    EXPECT_TRUE(done);
    EXPECT_TRUE(platform::midi_sink_alsa_event(m, &ev));
    return ev;
}

TEST_F(SinkAlsa, ChannelMessagesBecomeTheirSequencerEvents) {
    // Given each kind of channel message, When converted, Then type and fields match
    snd_seq_event_t on = event_of({0x93, 0x3C, 0x40});
    EXPECT_EQ(on.type, SND_SEQ_EVENT_NOTEON);
    EXPECT_EQ(on.data.note.channel, 3);
    EXPECT_EQ(on.data.note.note, 0x3C);
    EXPECT_EQ(on.data.note.velocity, 0x40);

    snd_seq_event_t off = event_of({0x8F, 0x3C, 0x10});
    EXPECT_EQ(off.type, SND_SEQ_EVENT_NOTEOFF);
    EXPECT_EQ(off.data.note.channel, 15);
    EXPECT_EQ(off.data.note.velocity, 0x10);

    snd_seq_event_t cc = event_of({0xB1, 0x07, 0x64});
    EXPECT_EQ(cc.type, SND_SEQ_EVENT_CONTROLLER);
    EXPECT_EQ(cc.data.control.param, 7u);
    EXPECT_EQ(cc.data.control.value, 0x64);

    snd_seq_event_t pc = event_of({0xC2, 0x05});
    EXPECT_EQ(pc.type, SND_SEQ_EVENT_PGMCHANGE);
    EXPECT_EQ(pc.data.control.value, 5);

    snd_seq_event_t poly = event_of({0xA0, 0x3C, 0x22});
    EXPECT_EQ(poly.type, SND_SEQ_EVENT_KEYPRESS);

    snd_seq_event_t chan = event_of({0xD4, 0x33});
    EXPECT_EQ(chan.type, SND_SEQ_EVENT_CHANPRESS);
    EXPECT_EQ(chan.data.control.value, 0x33);
}

TEST_F(SinkAlsa, PitchBendIsCentredOnZero) {
    struct Case {
        uint8_t lsb, msb;
        int value;
    } cases[] = {{0x00, 0x40, 0}, {0x00, 0x00, -8192}, {0x7F, 0x7F, 8191}};
    for (const Case& c : cases) {
        snd_seq_event_t ev = event_of({0xE0, c.lsb, c.msb});
        EXPECT_EQ(ev.type, SND_SEQ_EVENT_PITCHBEND);
        EXPECT_EQ(ev.data.control.value, c.value);
    }
}

TEST_F(SinkAlsa, SystemMessagesBecomeTheirEvents) {
    // A sysex event points at the parser's bytes, which live as long as the parser.
    MidiStreamParser parser;
    MidiMessage m;
    bool done = false;
    for (uint8_t b : {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7})
        done = parser.feed(b, &m);
    ASSERT_TRUE(done);
    snd_seq_event_t sysex{};
    ASSERT_TRUE(platform::midi_sink_alsa_event(m, &sysex));
    EXPECT_EQ(sysex.type, SND_SEQ_EVENT_SYSEX);
    EXPECT_EQ(sysex.data.ext.len, 6u);
    EXPECT_EQ(static_cast<uint8_t*>(sysex.data.ext.ptr)[0], 0xF0);
    EXPECT_EQ(static_cast<uint8_t*>(sysex.data.ext.ptr)[5], 0xF7);
    EXPECT_EQ(event_of({0xF8}).type, SND_SEQ_EVENT_CLOCK);
    EXPECT_EQ(event_of({0xFF}).type, SND_SEQ_EVENT_RESET);
    snd_seq_event_t pos = event_of({0xF2, 0x01, 0x02});
    EXPECT_EQ(pos.type, SND_SEQ_EVENT_SONGPOS);
    EXPECT_EQ(pos.data.control.value, 0x101);
    EXPECT_EQ(event_of({0xF6}).type, SND_SEQ_EVENT_TUNE_REQUEST);
}

TEST_F(SinkAlsa, RandomStreamsConvertEveryMessage) {
    // Given random bytes, When every parsed message is converted, Then each has an event
    std::mt19937 rng(401);
    MidiStreamParser parser;
    MidiMessage m;
    for (int i = 0; i < 100000; ++i) {
        if (!parser.feed(static_cast<uint8_t>(rng()), &m)) continue;
        snd_seq_event_t ev;
        ASSERT_TRUE(platform::midi_sink_alsa_event(m, &ev));
    }
}

TEST_F(SinkAlsa, AddressesAreCheckedBeforeTheSequencerIsAsked) {
    EXPECT_TRUE(platform::midi_sink_alsa_address_ok("128:0"));
    EXPECT_TRUE(platform::midi_sink_alsa_address_ok("FLUID Synth:0"));
    for (const char* bad : {"", "128", "128:", ":0", "128:zero", "128:0:1"})
        EXPECT_FALSE(platform::midi_sink_alsa_address_ok(bad)) << bad;
}

TEST_F(SinkAlsa, WithoutASequencerOpeningFailsWithItsMessageAndPrintsNothing) {
    if (have_sequencer()) GTEST_SKIP() << "this machine has an ALSA sequencer";
    for (const char* value : {"alsa", "alsa:128:0"}) {
        // Given no sequencer, When the sink is opened
        std::string error;
        testing::internal::CaptureStderr();
        int result = platform::midi_sink_open(value, &error);

        // Then it fails, says why, and libasound printed nothing
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error.rfind(std::string("SMF98_MIDI_OUT=") + value +
                                  ": cannot open the ALSA sequencer: ",
                              0),
                  0u)
            << error;
        EXPECT_FALSE(platform::midi_sink_is_open());
    }
}

TEST_F(SinkAlsa, WithASequencerBytesGoOutOnThePort) {
    if (!have_sequencer()) GTEST_SKIP() << "no ALSA sequencer on this machine (/dev/snd/seq)";
    // Given the sink open on its own port
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("alsa", &error), 0) << error;
    EXPECT_EQ(platform::midi_sink_name(), "alsa");

    // When a note and random bytes are sent, Then the sink takes them and closes cleanly
    std::mt19937 rng(9);
    for (uint8_t b : {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00})
        platform::midi_sink_write(b, 0);
    for (int i = 0; i < 3000; ++i)
        platform::midi_sink_write(static_cast<uint8_t>(rng()), 0);
    platform::midi_sink_flush();
    EXPECT_EQ(platform::midi_sink_close(&error), 0) << error;
}

TEST_F(SinkAlsa, WithASequencerAMissingClientIsReported) {
    if (!have_sequencer()) GTEST_SKIP() << "no ALSA sequencer on this machine (/dev/snd/seq)";
    std::string error;
    EXPECT_EQ(platform::midi_sink_open("alsa:no such client:0", &error), -1);
    EXPECT_NE(error.find("cannot connect to no such client:0"), std::string::npos) << error;
}

// ---- The schedule on the queue ----

uint64_t event_ns(const snd_seq_event_t& ev) {
    return uint64_t{ev.time.time.tv_sec} * 1'000'000'000 + ev.time.time.tv_nsec;
}

std::vector<snd_seq_event_t> place_bytes(platform::AlsaSchedule& schedule, MidiStreamParser& parser,
                                         const std::vector<uint8_t>& bytes, uint64_t stamp_us) {
    std::vector<snd_seq_event_t> out;
    MidiMessage m;
    for (uint8_t b : bytes)
        if (parser.feed(b, &m)) schedule.place(m, stamp_us, &out);
    return out;
}

std::vector<uint8_t> sysex_of(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 % 128);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

constexpr uint64_t delay_ns = platform::AlsaSchedule::delay_us * 1000;

// The timer a queue timer names (libasound's getters take the id as not const).
snd_timer_id_t* timer_id(const snd_seq_queue_timer_t* timer) {
    return const_cast<snd_timer_id_t*>(snd_seq_queue_timer_get_id(timer));
}

TEST_F(SinkAlsa, EachMessageIsScheduledAtItsStampPlusTheDelayOnTheQueue) {
    // Given a schedule on queue 3 from port 2, the queue started at 1 s on the clock
    platform::AlsaSchedule schedule;
    schedule.start(1'000'000, 3, 2);
    MidiStreamParser parser;
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t stamp_us;
        int type;
    } cases[] = {
        {{0x90, 0x3C, 0x40}, 1'000'000, SND_SEQ_EVENT_NOTEON},
        {{0xB5, 0x07, 0x64}, 1'000'001, SND_SEQ_EVENT_CONTROLLER},
        {{0xF0, 0x41, 0x10, 0xF7}, 3'500'250, SND_SEQ_EVENT_SYSEX},
        {{0xF8}, 2'000'000, SND_SEQ_EVENT_CLOCK}, // earlier than the one before: its own time
        {{0x80, 0x3C, 0x00}, 999'000'000'000, SND_SEQ_EVENT_NOTEOFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp_us);
        // When the message is placed
        std::vector<snd_seq_event_t> events = place_bytes(schedule, parser, c.bytes, c.stamp_us);

        // Then it is one event for the port's subscribers, at a real time on the queue
        ASSERT_EQ(events.size(), 1u);
        const snd_seq_event_t& ev = events[0];
        EXPECT_EQ(ev.type, c.type);
        EXPECT_EQ(ev.queue, 3);
        EXPECT_EQ(ev.source.port, 2);
        EXPECT_EQ(ev.dest.client, SND_SEQ_ADDRESS_SUBSCRIBERS);
        EXPECT_EQ(ev.flags & SND_SEQ_TIME_STAMP_MASK, SND_SEQ_TIME_STAMP_REAL);
        EXPECT_EQ(ev.flags & SND_SEQ_TIME_MODE_MASK, SND_SEQ_TIME_MODE_ABS);
        EXPECT_EQ(event_ns(ev), (c.stamp_us - 1'000'000) * 1000 + delay_ns);
    }
    // And a stamp from before the queue's start goes at once
    std::vector<snd_seq_event_t> early = place_bytes(schedule, parser, {0xFE}, 0);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(event_ns(early[0]), 0u);
}

TEST_F(SinkAlsa, ALongSysexGoesInPiecesAtTheWiresPaceAndWhatFollowsWaitsForIt) {
    constexpr size_t piece = platform::AlsaSchedule::piece_bytes;
    constexpr uint64_t byte_ns = platform::AlsaSchedule::byte_us * 1000;
    for (size_t size : {size_t{6}, piece, piece + 1, size_t{65536}}) {
        SCOPED_TRACE(size);
        // Given a schedule from the clock's 0, and a sysex of that length due at 1 ms
        platform::AlsaSchedule schedule;
        schedule.start(0, 0, 0);
        MidiStreamParser parser;
        const std::vector<uint8_t> sysex = sysex_of(size);

        // When it is placed, then a note stamped just after it
        std::vector<snd_seq_event_t> events = place_bytes(schedule, parser, sysex, 1000);
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < events.size(); ++k) {
            // Then each piece is a sysex event of at most piece_bytes, due when the wire
            // has carried the bytes before it
            const snd_seq_event_t& ev = events[k];
            ASSERT_EQ(ev.type, SND_SEQ_EVENT_SYSEX);
            ASSERT_LE(ev.data.ext.len, piece);
            EXPECT_EQ(event_ns(ev), 1'000'000 + delay_ns + joined.size() * byte_ns) << k;
            const auto* p = static_cast<const uint8_t*>(ev.data.ext.ptr);
            joined.insert(joined.end(), p, p + ev.data.ext.len);
        }
        // And together they are the message, byte for byte; one event when it fits one
        EXPECT_EQ(joined, sysex);
        EXPECT_EQ(events.size(), (size + piece - 1) / piece);
        std::vector<snd_seq_event_t> note = place_bytes(schedule, parser, {0x90, 0x3C, 0x40}, 1001);
        ASSERT_EQ(note.size(), 1u);
        // And the note after a long one waits until the wire has carried it all
        const uint64_t own_ns = 1'001'000 + delay_ns;
        const uint64_t wire_free_ns = 1'000'000 + delay_ns + size * byte_ns;
        EXPECT_EQ(event_ns(note[0]), size > piece ? wire_free_ns : own_ns);
    }
}

TEST_F(SinkAlsa, ALongSysexGoesWholeWhereNoReceiverIsACableAndItFitsAReceiversPool) {
    using platform::AlsaSchedule;
    constexpr size_t piece = AlsaSchedule::piece_bytes, whole = AlsaSchedule::whole_bytes;
    // One event up to 148 cells of 28 bytes: within a program's default input pool of 200
    static_assert(1 + (whole + 27) / 28 <= 148);
    struct Case {
        size_t size;
        bool to_cable;
        size_t events;
    } cases[] = {
        {piece, true, 1},  {piece + 1, true, 2},   {4096, true, 16},    {piece + 1, false, 1},
        {whole, false, 1}, {whole + 1, false, 17}, {65536, false, 256}, {65536, true, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.to_cable ? " to a cable" : " to programs"));
        EXPECT_EQ(AlsaSchedule::in_pieces(c.size, c.to_cable), c.events > 1);
        // Given a schedule whose receivers are (or include) a cable, or are programs only
        AlsaSchedule schedule;
        schedule.start(0, 0, 0);
        schedule.set_to_cable(c.to_cable);
        MidiStreamParser parser;
        const std::vector<uint8_t> sysex = sysex_of(c.size);

        // When a sysex of that size is placed at 1 ms, then a note at 2 ms
        std::vector<snd_seq_event_t> events = place_bytes(schedule, parser, sysex, 1000);
        std::vector<snd_seq_event_t> note = place_bytes(schedule, parser, {0x90, 0x3C, 0x40}, 2000);

        // Then it is that many events, the whole message byte for byte; whole, it is at
        // its own time and held by nothing, and the note after it at its own time too
        ASSERT_EQ(events.size(), c.events);
        std::vector<uint8_t> joined;
        for (const snd_seq_event_t& ev : events) {
            const auto* p = static_cast<const uint8_t*>(ev.data.ext.ptr);
            joined.insert(joined.end(), p, p + ev.data.ext.len);
        }
        EXPECT_EQ(joined, sysex);
        EXPECT_EQ(event_ns(events[0]), 1'000'000 + delay_ns);
        ASSERT_EQ(note.size(), 1u);
        if (c.events == 1) {
            EXPECT_EQ(events[0].tag, 0);
            EXPECT_EQ(schedule.held(), 0u);
            EXPECT_EQ(event_ns(note[0]), 2'000'000 + delay_ns);
        } else {
            EXPECT_GT(event_ns(note[0]), event_ns(events.back()));
        }
    }
}

// The sequencer's rule for a removal: an output event of ours whose tag matches and whose
// time is the removal's or later ("after" counted with an equal time in, or without it
// when inclusive is false: a removal must take the same either way).
bool removed_by(const snd_seq_event_t& ev, const platform::AlsaRemoval& r, bool inclusive) {
    return ev.tag == r.tag && (inclusive ? event_ns(ev) >= r.from_ns : event_ns(ev) > r.from_ns);
}
bool removed(const snd_seq_event_t& ev, const platform::AlsaWithdrawal& w) {
    bool in = false, out = false;
    for (const platform::AlsaRemoval& r : w.removals) {
        in = in || removed_by(ev, r, true);
        out = out || removed_by(ev, r, false);
    }
    EXPECT_EQ(in, out) << event_ns(ev);
    return in;
}

TEST_F(SinkAlsa, AWithdrawalRemovesWhatIsStampedAfterItAndSparesALongSysexOnTheWire) {
    // Given notes placed at stamps around a withdrawal at 2 s
    platform::AlsaSchedule schedule;
    schedule.start(500'000, 0, 0);
    MidiStreamParser parser;
    const uint64_t w = 2'000'000;
    struct Case {
        uint64_t stamp_us;
        bool goes;
    } cases[] = {{w - 5000, false}, {w - 1, false}, {w, false}, {w + 1, true}, {w + 4000, true}};
    std::vector<snd_seq_event_t> notes;
    for (const Case& c : cases)
        notes.push_back(place_bytes(schedule, parser, {0x91, 0x40, 0x50}, c.stamp_us).at(0));

    // When the withdrawal is made (the clock at its time), Then only the notes stamped
    // after it go, and nothing is queued again
    const platform::AlsaWithdrawal removal = schedule.withdraw(w, w);
    EXPECT_TRUE(removal.again.empty());
    for (size_t k = 0; k < notes.size(); ++k)
        EXPECT_EQ(removed(notes[k], removal), cases[k].goes) << cases[k].stamp_us;

    // Given a 4 KiB sysex begun before a withdrawal at 2.1 s, and one more after it
    std::vector<snd_seq_event_t> first = place_bytes(schedule, parser, sysex_of(4096), w + 50'000);
    const uint64_t w2 = w + 100'000;
    const platform::AlsaWithdrawal removal2 = schedule.withdraw(w2, w2);
    // Then none of its pieces go: it is stamped before the withdrawal
    for (const snd_seq_event_t& ev : first)
        EXPECT_FALSE(removed(ev, removal2));

    // Given a sysex placed wholly after a withdrawal's time (then withdrawn)
    std::vector<snd_seq_event_t> later =
        place_bytes(schedule, parser, sysex_of(4096), w2 + 2'000'000);
    const uint64_t w3 = w2 + 1'500'000;
    const platform::AlsaWithdrawal removal3 = schedule.withdraw(w3, w3);
    // Then all of it goes, and a note written after the withdrawal is at its own time,
    // not behind the sysex withdrawn
    for (const snd_seq_event_t& ev : later)
        EXPECT_TRUE(removed(ev, removal3));
    EXPECT_TRUE(removal3.again.empty());
    std::vector<snd_seq_event_t> note = place_bytes(schedule, parser, {0x81, 0x40, 0x00}, w3 + 10);
    EXPECT_EQ(event_ns(note.at(0)), (w3 + 10 - 500'000) * 1000 + delay_ns);
}

TEST_F(SinkAlsa, AWithdrawalDuringALongSysexKeepsTheMessagesStampedBeforeItThatWaitBehindIt) {
    // The messages behind a long sysex, stamped before or after a withdrawal at w, in the
    // order they come (a foreground write stamped before w after an interrupt's ahead)
    const uint64_t w = 1'000'000;
    struct Message {
        std::vector<uint8_t> bytes;
        uint64_t stamp_us;
    };
    const std::vector<Message> behind = {
        {{0x90, 0x3C, 0x40}, w - 400'000}, // 0: kept
        {{0x90, 0x3E, 0x40}, w},           // 1: kept
        {{0x90, 0x40, 0x40}, w + 3000},    // 2: goes
        {{0xB0, 0x07, 0x20}, w - 1},       // 3: kept (written later, stamped earlier)
        {{0xF0, 0x43, 0x10, 0xF7}, w + 1}, // 4: goes
        {{0xC0, 0x05}, w - 2},             // 5: kept
        {{0xF8}, w + 2},                   // 6: goes
    };
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "handled as the first message stamped after it is due"
                          : "handled at its time");
        // Given a 16 KiB sysex stamped at 0.5 s and the messages placed behind it
        platform::AlsaSchedule schedule;
        schedule.start(0, 0, 0);
        MidiStreamParser parser;
        std::vector<snd_seq_event_t> sysex =
            place_bytes(schedule, parser, sysex_of(16384), 500'000);
        std::vector<snd_seq_event_t> events;
        for (const Message& m : behind) {
            std::vector<snd_seq_event_t> e = place_bytes(schedule, parser, m.bytes, m.stamp_us);
            ASSERT_EQ(e.size(), 1u);
            // (each waits for the wire: later than its own time)
            EXPECT_GT(event_ns(e[0]), (m.stamp_us * 1000 + delay_ns));
            events.push_back(e[0]);
        }
        ASSERT_EQ(schedule.held(), behind.size() + 1);

        // When the withdrawal is handled at its time, or so late that the first message
        // stamped after it is on its way (due within on_its_way_us)
        const uint64_t now_us =
            late ? event_ns(events[2]) / 1000 + 500 - platform::AlsaSchedule::on_its_way_us : w;
        const platform::AlsaWithdrawal removal = schedule.withdraw(w, now_us);

        // Then no piece of the sysex goes, the messages stamped after w go (but the one on
        // its way), and those stamped before it that a removal takes are queued again at
        // their own times, in their order: the queue holds what it held, less that
        std::vector<bool> goes = {false, false, !late, false, true, false, true};
        for (const snd_seq_event_t& ev : sysex)
            EXPECT_FALSE(removed(ev, removal));
        std::vector<uint64_t> kept, expected;
        for (size_t k = 0; k < events.size(); ++k) {
            if (!removed(events[k], removal)) kept.push_back(event_ns(events[k]));
            if (!goes[k]) expected.push_back(event_ns(events[k]));
        }
        for (const snd_seq_event_t& ev : removal.again) {
            kept.push_back(event_ns(ev));
            EXPECT_EQ(ev.tag, platform::AlsaSchedule::held_tag);
        }
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(schedule.held(), 1 + 4u + (late ? 1 : 0));

        // And a message after the withdrawal waits only for what is kept: the wire is free
        // when the last message kept (the program change) has gone
        std::vector<snd_seq_event_t> next = place_bytes(schedule, parser, {0x80, 0x3C, 0x00}, w);
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(event_ns(next[0]), event_ns(events[5]) + 2 * 320'000);
    }
}

TEST_F(SinkAlsa, TheRecordForgetsWhatTheWireHasCarriedAndAWithdrawalThenTakesNoHeldEvent) {
    // Given a 4 KiB sysex toward a cable placed at 1 ms, and a note behind it
    platform::AlsaSchedule schedule;
    schedule.start(0, 0, 0);
    MidiStreamParser parser;
    place_bytes(schedule, parser, sysex_of(4096), 1000);
    std::vector<snd_seq_event_t> note = place_bytes(schedule, parser, {0x90, 0x3C, 0x40}, 2000);
    ASSERT_EQ(schedule.held(), 2u);
    const uint64_t sysex_end_us = 1000 + platform::AlsaSchedule::delay_us + 4096 * 320;
    ASSERT_EQ(event_ns(note.at(0)), sysex_end_us * 1000);

    // When the clock passes the end of each on the wire, Then the record forgets it
    schedule.forget_played(sysex_end_us - 1);
    EXPECT_EQ(schedule.held(), 2u);
    schedule.forget_played(sysex_end_us);
    EXPECT_EQ(schedule.held(), 1u);
    schedule.forget_played(sysex_end_us + 3 * 320);
    EXPECT_EQ(schedule.held(), 0u);

    // And a withdrawal then is one removal of the events at their own time
    const platform::AlsaWithdrawal w = schedule.withdraw(sysex_end_us, sysex_end_us + 3 * 320);
    ASSERT_EQ(w.removals.size(), 1u);
    EXPECT_EQ(w.removals[0].tag, 0);
    EXPECT_TRUE(w.again.empty());
}

TEST_F(SinkAlsa, TheQueueTimerAndTheRemovalAreAskedAsTheSequencerReadsThem) {
    // The queue's timer: the high-resolution one at the finest rate, or only the rate
    for (bool hrtimer : {true, false}) {
        snd_seq_queue_timer_t* timer = nullptr;
        ASSERT_EQ(snd_seq_queue_timer_malloc(&timer), 0);
        platform::midi_sink_alsa_timer_request(timer, hrtimer);
        EXPECT_EQ(snd_seq_queue_timer_get_resolution(timer), platform::midi_sink_alsa_timer_hz);
        snd_timer_id_t* id = timer_id(timer);
        EXPECT_EQ(snd_seq_queue_timer_get_type(timer), SND_SEQ_TIMER_ALSA);
        EXPECT_EQ(snd_timer_id_get_device(id), hrtimer ? SND_TIMER_GLOBAL_HRTIMER : 0);
        if (hrtimer) {
            EXPECT_EQ(snd_timer_id_get_class(id), SND_TIMER_CLASS_GLOBAL);
            EXPECT_EQ(snd_timer_id_get_card(id), -1);
        }
        snd_seq_queue_timer_free(timer);
    }
    // The removal: our output on our queue after the time
    snd_seq_remove_events_t* remove = nullptr;
    ASSERT_EQ(snd_seq_remove_events_malloc(&remove), 0);
    platform::midi_sink_alsa_removal(remove, 7, {platform::AlsaSchedule::held_tag, 12'345'678'901});
    EXPECT_EQ(snd_seq_remove_events_get_condition(remove),
              static_cast<unsigned>(SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_TIME_AFTER |
                                    SND_SEQ_REMOVE_TAG_MATCH));
    EXPECT_EQ(snd_seq_remove_events_get_queue(remove), 7);
    EXPECT_EQ(snd_seq_remove_events_get_tag(remove), platform::AlsaSchedule::held_tag);
    EXPECT_EQ(snd_seq_remove_events_get_time(remove)->time.tv_sec, 12u);
    EXPECT_EQ(snd_seq_remove_events_get_time(remove)->time.tv_nsec, 345'678'901u);
    snd_seq_remove_events_free(remove);
}

// ---- The sink through a stand-in for the sequencer this machine lacks ----

// What the stand-in was asked, in order: "open", "port smf98", "connect 128:0", "queue",
// "pool 2000", "timer TYPE DEVICE RATE", "start", "event TYPE NS", "remove NS tag T",
// "drain", "sync", "close".
struct StandIn {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> sysex; // the bytes of each sysex event
    // What the queue holds (nothing plays: the clock is virtual), removals applied by the
    // sequencer's rule (the removal's tag, its time or later).
    struct Queued {
        uint64_t ns;
        unsigned char tag;
        int type;
        std::vector<uint8_t> bytes; // a sysex's
    };
    std::vector<Queued> queue;
    int refuse_hrtimer = 0; // set_queue_timer fails while the high-resolution one is asked
    int busy_outputs = 0;   // this many outputs find the pool full first
    int fail_queue = 0;     // alloc_queue's error
    int kernel_ports = 1;   // subscribers that are a kernel client's port (a cable)
    int receivers_asked = 0;
    uint64_t queue_time_ns = 250'000;
    void note(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(what);
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
};
StandIn* stand_in = nullptr;
snd_seq_t* const fake_seq = reinterpret_cast<snd_seq_t*>(&stand_in);
constexpr int fake_queue = 5;

const platform::AlsaSeqCalls stand_in_calls{
    [](snd_seq_t** seq) {
        stand_in->note("open");
        *seq = fake_seq;
        return 0;
    },
    [](snd_seq_t*, const char* name) {
        stand_in->note(std::string("port ") + name);
        return 0;
    },
    [](snd_seq_t*, int, const char* address) {
        stand_in->note(std::string("connect ") + address);
        return 0;
    },
    [](snd_seq_t*, const char*) {
        stand_in->note("queue");
        return stand_in->fail_queue != 0 ? stand_in->fail_queue : fake_queue;
    },
    [](snd_seq_t*, size_t cells) {
        stand_in->note("pool " + std::to_string(cells));
        return 0;
    },
    [](snd_seq_t*, int, snd_seq_queue_timer_t* timer) {
        std::memset(timer, 0, snd_seq_queue_timer_sizeof()); // the system timer, at 0
        return 0;
    },
    [](snd_seq_t*, int queue, snd_seq_queue_timer_t* timer) {
        const int device = snd_timer_id_get_device(timer_id(timer));
        stand_in->note("timer " + std::to_string(queue) + " " + std::to_string(device) + " " +
                       std::to_string(snd_seq_queue_timer_get_resolution(timer)));
        return device == SND_TIMER_GLOBAL_HRTIMER && stand_in->refuse_hrtimer ? -EINVAL : 0;
    },
    [](snd_seq_t*, int queue) {
        stand_in->note("start " + std::to_string(queue));
        return 0;
    },
    [](snd_seq_t*, int, uint64_t* ns) {
        *ns = stand_in->queue_time_ns;
        return 0;
    },
    [](snd_seq_t*, snd_seq_event_t* ev) {
        {
            std::lock_guard<std::mutex> hold(stand_in->lock);
            if (stand_in->busy_outputs > 0) {
                --stand_in->busy_outputs;
                return -EAGAIN;
            }
            StandIn::Queued q{event_ns(*ev), ev->tag, ev->type, {}};
            if (ev->type == SND_SEQ_EVENT_SYSEX) {
                const auto* p = static_cast<const uint8_t*>(ev->data.ext.ptr);
                stand_in->sysex.emplace_back(p, p + ev->data.ext.len);
                q.bytes = stand_in->sysex.back();
            }
            stand_in->queue.push_back(std::move(q));
        }
        stand_in->note("event " + std::to_string(ev->type) + " q" + std::to_string(ev->queue) +
                       " " + std::to_string(event_ns(*ev)));
        return 28;
    },
    [](snd_seq_t*, snd_seq_remove_events_t* remove) {
        const snd_seq_timestamp_t* t = snd_seq_remove_events_get_time(remove);
        const uint64_t ns = uint64_t{t->time.tv_sec} * 1'000'000'000 + t->time.tv_nsec;
        const int tag = snd_seq_remove_events_get_tag(remove);
        EXPECT_EQ(snd_seq_remove_events_get_condition(remove),
                  static_cast<unsigned>(SND_SEQ_REMOVE_OUTPUT | SND_SEQ_REMOVE_TIME_AFTER |
                                        SND_SEQ_REMOVE_TAG_MATCH));
        {
            std::lock_guard<std::mutex> hold(stand_in->lock);
            std::erase_if(stand_in->queue,
                          [&](const StandIn::Queued& q) { return q.tag == tag && q.ns >= ns; });
        }
        stand_in->note("remove q" + std::to_string(snd_seq_remove_events_get_queue(remove)) + " " +
                       std::to_string(ns) + " tag " + std::to_string(tag));
        return 0;
    },
    [](snd_seq_t*) {
        stand_in->note("drain");
        return 0;
    },
    [](snd_seq_t*) {
        stand_in->note("sync");
        return 0;
    },
    [](snd_seq_t* seq) {
        stand_in->note(seq == fake_seq ? "close" : "close of another handle");
        return 0;
    },
    [](snd_seq_t*, int) {
        std::lock_guard<std::mutex> hold(stand_in->lock);
        ++stand_in->receivers_asked;
        return stand_in->kernel_ports;
    },
};

class SinkAlsaStandIn : public SinkAlsa {
  protected:
    void SetUp() override {
        SinkAlsa::SetUp();
        stand_in = &calls_;
        platform::midi_sink_alsa_use_calls(&stand_in_calls);
        platform::clock_use_virtual(true);
        platform::clock_advance_us(start_us);
    }
    void TearDown() override {
        SinkAlsa::TearDown();
        platform::midi_sink_alsa_use_calls(nullptr);
        platform::clock_use_virtual(false);
        stand_in = nullptr;
    }
    static std::string event(int type, uint64_t stamp_us) {
        // The queue started when the clock read start_us and the queue 250 us
        const uint64_t ns = (stamp_us - (start_us - 250)) * 1000 + delay_ns;
        return "event " + std::to_string(type) + " q5 " + std::to_string(ns);
    }
    static constexpr uint64_t start_us = 3'000'000;
    StandIn calls_;
};

TEST_F(SinkAlsaStandIn, OpeningSetsUpAQueueOfItsOwnAtTheFinestTimer) {
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "no high-resolution timer" : "a high-resolution timer");
        // Given a sequencer that has the high-resolution timer, or refuses it
        calls_.calls.clear();
        calls_.refuse_hrtimer = refuse;

        // When the sink opens connected to a port
        std::string error;
        ASSERT_EQ(platform::midi_sink_open("alsa:128:0", &error), 0) << error;

        // Then the port, the connection, the queue, its pool and timer are set up and the
        // queue started; the rate asked without the timer when that is refused
        std::vector<std::string> expected = {"open",  "port smf98", "connect 128:0",
                                             "queue", "pool 2000",  "timer 5 3 6250"};
        if (refuse) expected.push_back("timer 5 0 6250");
        expected.push_back("start 5");
        EXPECT_EQ(calls_.copy(), expected);
        ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
    }
}

TEST_F(SinkAlsaStandIn, BytesAreScheduledWithdrawalsRemovedAndTheCloseWaitsForTheQueue) {
    // Given the sink open
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("alsa", &error), 0) << error;
    calls_.calls.clear();
    const uint64_t s = start_us + 10'000;

    // When an interrupt's note comes ahead of its time, the first attempt finding the
    // sequencer's pool full, and the foreground writes a controller meanwhile
    calls_.busy_outputs = 2;
    for (uint8_t b : {0x90, 0x3C, 0x40})
        platform::midi_sink_write(b, s + 4000);
    for (uint8_t b : {0xB1, 0x07, 0x64})
        platform::midi_sink_write(b, s);
    platform::midi_sink_flush();
    // and then the interrupts after s + 2000 are withdrawn, and a note off written
    platform::midi_sink_withdraw(s + 2000);
    for (uint8_t b : {0x80, 0x3C, 0x00})
        platform::midi_sink_write(b, s + 2500);
    platform::midi_sink_flush();

    // Then each message went once, at its stamp plus the delay on the sink's queue (the
    // note and the controller in either order: the sequencer orders them by time), and the
    // removal of what is due after the withdrawal (the note on, on the queue already) came
    // before the note off
    const std::string removal =
        "remove q5 " + std::to_string((s + 2000 - (start_us - 250)) * 1000 + delay_ns + 500) +
        " tag 0";
    std::vector<std::string> got = calls_.copy();
    ASSERT_EQ(got.size(), 4u);
    std::sort(got.begin(), got.begin() + 2);
    std::vector<std::string> first_two = {event(SND_SEQ_EVENT_NOTEON, s + 4000),
                                          event(SND_SEQ_EVENT_CONTROLLER, s)};
    std::sort(first_two.begin(), first_two.end());
    EXPECT_EQ(got, (std::vector<std::string>{first_two[0], first_two[1], removal,
                                             event(SND_SEQ_EVENT_NOTEOFF, s + 2500)}));

    // When it closes
    calls_.calls.clear();
    platform::clock_advance_us(20'000);
    ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;

    // Then the closing controllers go at the closing time, and then the output is drained,
    // the queue waited for and the sequencer closed
    got = calls_.copy();
    ASSERT_EQ(got.size(), 16 * 3 + 3u);
    EXPECT_EQ(got[0], event(SND_SEQ_EVENT_CONTROLLER, s + 10'000));
    EXPECT_EQ(got[16 * 3 - 1], event(SND_SEQ_EVENT_CONTROLLER, s + 10'000));
    EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
              (std::vector<std::string>{"drain", "sync", "close"}));
}

TEST_F(SinkAlsaStandIn, AWithdrawalDuringALongSysexLeavesOnTheQueueWhatIsStampedBeforeIt) {
    // Given the sink open, a 4 KiB sysex on its way at s (1.3 s of wire), behind it a note
    // stamped before the withdrawal at w, an interrupt's note stamped after w, then a
    // foreground controller stamped before w, and a note after w beyond the sysex's end
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("alsa", &error), 0) << error;
    const uint64_t s = start_us + 10'000, w = s + 500'000;
    const std::vector<uint8_t> sysex = sysex_of(4096);
    auto write = [](const std::vector<uint8_t>& bytes, uint64_t stamp_us) {
        for (uint8_t b : bytes)
            platform::midi_sink_write(b, stamp_us);
    };
    write(sysex, s);
    write({0x90, 0x3C, 0x40}, s + 1000);
    write({0x90, 0x3E, 0x40}, w + 3000);
    write({0xB0, 0x07, 0x20}, w - 10);
    write({0x90, 0x40, 0x40}, s + 2'000'000);
    platform::midi_sink_flush();

    // When the interrupts after w are withdrawn, and a note off is written after it
    platform::midi_sink_withdraw(w);
    write({0x80, 0x3C, 0x00}, w + 1);
    platform::midi_sink_flush();

    // Then the queue holds, in the order it plays them, the whole sysex, the note and the
    // controller stamped before w, then the note off: nothing stamped before w is lost
    std::vector<StandIn::Queued> queue;
    {
        std::lock_guard<std::mutex> hold(calls_.lock);
        queue = calls_.queue;
    }
    std::stable_sort(
        queue.begin(), queue.end(),
        [](const StandIn::Queued& a, const StandIn::Queued& b) { return a.ns < b.ns; });
    std::vector<uint8_t> joined;
    std::vector<int> rest;
    for (const StandIn::Queued& q : queue) {
        if (q.type == SND_SEQ_EVENT_SYSEX && rest.empty())
            joined.insert(joined.end(), q.bytes.begin(), q.bytes.end());
        else
            rest.push_back(q.type);
    }
    EXPECT_EQ(joined, sysex);
    EXPECT_EQ(rest, (std::vector<int>{SND_SEQ_EVENT_NOTEON, SND_SEQ_EVENT_CONTROLLER,
                                      SND_SEQ_EVENT_NOTEOFF}));
    // And the note off waits for the wire only until the controller has gone
    ASSERT_GE(queue.size(), 3u);
    EXPECT_EQ(queue.back().ns, queue[queue.size() - 2].ns + 3 * 320'000);
    EXPECT_EQ(platform::midi_sink_failure(), "");
}

TEST_F(SinkAlsaStandIn, TheReceiversOfEachLongSysexDecideItsPieces) {
    for (int kernel_ports : {0, 2, -EIO}) {
        SCOPED_TRACE(kernel_ports);
        // Given the sink open, its subscribers programs only, or two cables among them, or
        // not to be known
        calls_.kernel_ports = kernel_ports;
        calls_.receivers_asked = 0;
        calls_.sysex.clear();
        std::string error;
        ASSERT_EQ(platform::midi_sink_open("alsa", &error), 0) << error;

        // When a 4 KiB sysex is written, and one of 256 bytes
        const std::vector<uint8_t> big = sysex_of(4096), small = sysex_of(256);
        for (uint8_t b : big)
            platform::midi_sink_write(b, start_us + 1000);
        for (uint8_t b : small)
            platform::midi_sink_write(b, start_us + 2000);
        platform::midi_sink_flush();

        // Then the receivers were asked for the long one only, and it went whole to
        // programs, in pieces where a cable may be
        ASSERT_EQ(platform::midi_sink_close(&error), 0) << error;
        std::lock_guard<std::mutex> hold(calls_.lock);
        EXPECT_EQ(calls_.receivers_asked, 1);
        const size_t pieces = kernel_ports == 0 ? 1 : 16;
        ASSERT_EQ(calls_.sysex.size(), pieces + 1);
        EXPECT_EQ(calls_.sysex.front().size(), big.size() / pieces);
        EXPECT_EQ(calls_.sysex.back(), small);
    }
}

TEST_F(SinkAlsaStandIn, ABulkDumpOf64KiBReachesTheSequencerWholeInPieces) {
    // Given the sink open and a sysex as long as the parser keeps
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("alsa", &error), 0) << error;
    const std::vector<uint8_t> dump = sysex_of(MidiStreamParser::sysex_capacity);

    // When it is written, then a note
    for (uint8_t b : dump)
        platform::midi_sink_write(b, start_us + 1000);
    // (the dump fills the sink's queue until it is whole: the note waits for room)
    for (uint8_t b : {0x92, 0x30, 0x30})
        EXPECT_TRUE(platform::midi_sink_write(b, start_us + 1000, 10'000'000));
    platform::midi_sink_flush();

    // Then its pieces joined are the dump, and the note comes after the last
    std::vector<uint8_t> joined;
    {
        std::lock_guard<std::mutex> hold(calls_.lock);
        for (const std::vector<uint8_t>& piece : calls_.sysex)
            joined.insert(joined.end(), piece.begin(), piece.end());
        EXPECT_EQ(calls_.sysex.size(), dump.size() / platform::AlsaSchedule::piece_bytes);
    }
    EXPECT_EQ(joined, dump);
    std::vector<std::string> got = calls_.copy();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("event " + std::to_string(SND_SEQ_EVENT_NOTEON), 0), 0u)
        << got.back();
    EXPECT_EQ(platform::midi_sink_failure(), "");
}

TEST_F(SinkAlsaStandIn, AQueueThatCannotBeHadFailsTheOpenAndClosesTheSequencer) {
    calls_.fail_queue = -ENOSPC;
    std::string error;
    EXPECT_EQ(platform::midi_sink_open("alsa", &error), -1);
    EXPECT_EQ(error, std::string("SMF98_MIDI_OUT=alsa: cannot create the sequencer queue: ") +
                         snd_strerror(-ENOSPC));
    EXPECT_EQ(calls_.copy(), (std::vector<std::string>{"open", "port smf98", "queue", "close"}));
    EXPECT_FALSE(platform::midi_sink_is_open());
}

} // namespace
