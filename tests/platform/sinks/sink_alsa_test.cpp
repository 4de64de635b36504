// The ALSA sequencer sink. This machine may have no sequencer: then opening must fail
// with its message, and the tests that need one are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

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

} // namespace
