// The MIDI byte-stream parser behind the synthesizer, WAV and ALSA sinks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/sinks/midi_sink_stream.h"

namespace {

using platform::MidiMessage;
using platform::MidiMessageKind;
using platform::MidiStreamParser;

// A parsed message written as its bytes again ("90 3c 40"), for readable tables.
std::string text(const MidiMessage& m) {
    char buf[16];
    std::string out;
    if (m.kind == MidiMessageKind::sysex) {
        for (size_t i = 0; i < m.sysex_size; ++i) {
            std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", m.sysex[i]);
            out += buf;
        }
        return out;
    }
    std::snprintf(buf, sizeof buf, "%02x", m.status);
    out = buf;
    int n = m.kind == MidiMessageKind::realtime ? 0 : platform::midi_data_length(m.status);
    if (n > 0) {
        std::snprintf(buf, sizeof buf, " %02x", m.data1);
        out += buf;
    }
    if (n > 1) {
        std::snprintf(buf, sizeof buf, " %02x", m.data2);
        out += buf;
    }
    return out;
}

std::vector<std::string> parse(const std::vector<uint8_t>& bytes) {
    MidiStreamParser parser;
    std::vector<std::string> out;
    MidiMessage m;
    for (uint8_t b : bytes) {
        if (parser.feed(b, &m)) out.push_back(text(m));
    }
    return out;
}

struct StreamCase {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<std::string> messages;
};

const StreamCase stream_cases[] = {
    {"note on and off", {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}, {"90 3c 40", "80 3c 00"}},
    {"running status repeats the status",
     {0x91, 0x3C, 0x40, 0x3E, 0x40, 0x3C, 0x00},
     {"91 3c 40", "91 3e 40", "91 3c 00"}},
    {"one-data-byte messages run on too",
     {0xC2, 0x05, 0x06, 0xD3, 0x10, 0x11},
     {"c2 05", "c2 06", "d3 10", "d3 11"}},
    {"pitch bend and controller", {0xE0, 0x00, 0x40, 0xB5, 0x07, 0x64}, {"e0 00 40", "b5 07 64"}},
    {"data bytes with no status before them are ignored",
     {0x3C, 0x40, 0x90, 0x3C, 0x40},
     {"90 3c 40"}},
    {"a real-time byte inside a message is delivered and the message goes on",
     {0x90, 0x3C, 0xF8, 0x40},
     {"f8", "90 3c 40"}},
    {"real-time bytes keep running status",
     {0x90, 0x3C, 0x40, 0xFE, 0x3E, 0x40},
     {"90 3c 40", "fe", "90 3e 40"}},
    {"undefined real-time F9 and FD are ignored without harm",
     {0x90, 0xF9, 0x3C, 0xFD, 0x40, 0x3E, 0x41},
     {"90 3c 40", "90 3e 41"}},
    {"undefined F4 and F5 cancel running status",
     {0x90, 0x3C, 0x40, 0xF4, 0x3E, 0x40, 0x90, 0x3E, 0x40, 0xF5, 0x01},
     {"90 3c 40", "90 3e 40"}},
    {"a stray F7 cancels running status", {0x90, 0x3C, 0x40, 0xF7, 0x3E, 0x40}, {"90 3c 40"}},
    {"a status byte cuts off an unfinished message", {0x90, 0x3C, 0xB0, 0x07, 0x64}, {"b0 07 64"}},
    {"system common messages do not run on",
     {0xF2, 0x10, 0x20, 0x30, 0xF3, 0x05, 0x06, 0xF1, 0x11, 0xF6},
     {"f2 10 20", "f3 05", "f1 11", "f6"}},
    {"system exclusive is delivered whole",
     {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
     {"f0 7e 7f 09 01 f7"}},
    {"real-time bytes inside system exclusive pass through",
     {0xF0, 0x41, 0xF8, 0x10, 0xF7},
     {"f8", "f0 41 10 f7"}},
    {"system exclusive cut off by a status byte is dropped",
     {0xF0, 0x41, 0x10, 0x90, 0x3C, 0x40},
     {"90 3c 40"}},
    {"system exclusive ends running status",
     {0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF7, 0x3E, 0x40},
     {"90 3c 40", "f0 01 f7"}},
    {"start, stop and reset", {0xFA, 0xFB, 0xFC, 0xFF}, {"fa", "fb", "fc", "ff"}},
};

TEST(MidiStreamParser, TableOfStreams) {
    for (const StreamCase& c : stream_cases) {
        // Given a parser, When it reads the stream, Then exactly these messages come out.
        EXPECT_EQ(parse(c.bytes), c.messages) << c.what;
    }
}

TEST(MidiStreamParser, OverlongSysexIsDroppedAndTheStreamRecovers) {
    // Given a system exclusive message one byte longer than the parser keeps
    std::vector<uint8_t> bytes(MidiStreamParser::sysex_capacity, 0x11);
    bytes[0] = 0xF0;
    bytes.push_back(0xF7);
    bytes.insert(bytes.end(), {0x90, 0x3C, 0x40});

    // When it is parsed, Then it is dropped and the note after it still comes out
    EXPECT_EQ(parse(bytes), std::vector<std::string>{"90 3c 40"});
}

TEST(MidiStreamParser, SysexOfExactlyTheCapacityIsKept) {
    // Given a system exclusive message of exactly the capacity, F0 and F7 included
    std::vector<uint8_t> bytes{0xF0};
    bytes.insert(bytes.end(), MidiStreamParser::sysex_capacity - 2, 0x22);
    bytes.push_back(0xF7);

    // When it is parsed
    MidiStreamParser parser;
    MidiMessage m;
    size_t messages = 0;
    for (uint8_t b : bytes)
        messages += parser.feed(b, &m);

    // Then it comes out whole
    ASSERT_EQ(messages, 1u);
    EXPECT_EQ(m.sysex_size, MidiStreamParser::sysex_capacity);
    EXPECT_EQ(m.sysex[m.sysex_size - 1], 0xF7);
}

TEST(MidiStreamParser, RandomStreamsGiveOnlyWellFormedMessages) {
    // Given many random byte streams, When parsed, Then every message is well formed:
    // data bytes below 0x80, statuses of their kind, sysex bounded and framed.
    std::mt19937 rng(98);
    for (int round = 0; round < 200; ++round) {
        MidiStreamParser parser;
        MidiMessage m;
        for (int i = 0; i < 2000; ++i) {
            uint8_t b = static_cast<uint8_t>(rng());
            if (!parser.feed(b, &m)) continue;
            switch (m.kind) {
            case MidiMessageKind::channel:
                ASSERT_GE(m.status, 0x80);
                ASSERT_LT(m.status, 0xF0);
                ASSERT_LT(m.data1, 0x80);
                ASSERT_LT(m.data2, 0x80);
                break;
            case MidiMessageKind::system_common:
                ASSERT_TRUE(m.status == 0xF1 || m.status == 0xF2 || m.status == 0xF3 ||
                            m.status == 0xF6);
                ASSERT_LT(m.data1, 0x80);
                ASSERT_LT(m.data2, 0x80);
                break;
            case MidiMessageKind::realtime:
                ASSERT_GE(m.status, 0xF8);
                ASSERT_NE(m.status, 0xF9);
                ASSERT_NE(m.status, 0xFD);
                break;
            case MidiMessageKind::sysex:
                ASSERT_GE(m.sysex_size, 2u);
                ASSERT_LE(m.sysex_size, MidiStreamParser::sysex_capacity);
                ASSERT_EQ(m.sysex[0], 0xF0);
                ASSERT_EQ(m.sysex[m.sysex_size - 1], 0xF7);
                for (size_t k = 1; k + 1 < m.sysex_size; ++k)
                    ASSERT_LT(m.sysex[k], 0x80);
                break;
            }
        }
    }
}

TEST(MidiStreamParser, ResetForgetsRunningStatus) {
    // Given a parser with running status for channel 1
    MidiStreamParser parser;
    MidiMessage m;
    for (uint8_t b : {0x90, 0x3C, 0x40})
        parser.feed(b, &m);

    // When it is reset, Then data bytes alone make no message
    parser.reset();
    EXPECT_FALSE(parser.feed(0x3E, &m));
    EXPECT_FALSE(parser.feed(0x40, &m));
}

} // namespace
