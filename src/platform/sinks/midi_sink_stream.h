// The MIDI byte stream as a receiver reads it: running status, real-time bytes inside
// messages, system exclusive, and the undefined status bytes. Shared by every sink that
// needs whole messages (the synthesizer, the WAV renderer, the ALSA sequencer).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

enum class MidiMessageKind {
    channel,       // 0x80-0xEF with its one or two data bytes
    system_common, // 0xF1 (1 data byte), 0xF2 (2), 0xF3 (1), 0xF6 (none)
    sysex,         // 0xF0 ... 0xF7, complete
    realtime,      // 0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF
};

struct MidiMessage {
    MidiMessageKind kind = MidiMessageKind::channel;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    const uint8_t* sysex = nullptr; // kind sysex: the message from 0xF0 to 0xF7 inclusive
    size_t sysex_size = 0;
};

// Number of data bytes that follow a channel or system common status byte.
int midi_data_length(uint8_t status);

class MidiStreamParser {
  public:
    // A system exclusive message longer than this (0xF0 and 0xF7 included) is dropped: as
    // long as a sink's whole queue (MidiSinkWorker::capacity), which holds a message until
    // it is complete. The files' own (bulk dumps of a module's memory) are far shorter.
    static constexpr size_t sysex_capacity = 65536;

    // Takes one byte. Returns true and fills *out when the byte completes a message; a
    // sysex message points into the parser and stays valid until the next call.
    bool feed(uint8_t byte, MidiMessage* out);
    void reset() { *this = MidiStreamParser{}; }

  private:
    bool feed_status(uint8_t byte, MidiMessage* out);

    uint8_t status_ = 0;   // status of the message being collected; 0: none
    bool running_ = false; // status_ is a channel status that data bytes may repeat
    uint8_t data_[2] = {0, 0};
    int have_ = 0;
    bool in_sysex_ = false;
    bool sysex_overflow_ = false;
    size_t sysex_size_ = 0;
    std::vector<uint8_t> sysex_; // grows with the message, up to sysex_capacity
};

} // namespace platform
