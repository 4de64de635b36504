#include "platform/sinks/midi_sink_stream.h"

namespace platform {

int midi_data_length(uint8_t status) {
    if (status >= 0x80 && status < 0xF0) {
        uint8_t kind = status & 0xF0;
        return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
    }
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    default:
        return 0;
    }
}

bool MidiStreamParser::feed(uint8_t byte, MidiMessage* out) {
    if (byte >= 0xF8) {
        // Real-time bytes may stand anywhere, even inside a message, and leave the message
        // being collected and the running status alone. 0xF9 and 0xFD are undefined: ignored.
        if (byte == 0xF9 || byte == 0xFD) return false;
        *out = MidiMessage{MidiMessageKind::realtime, byte};
        return true;
    }
    if (byte >= 0x80) return feed_status(byte, out);

    if (in_sysex_) {
        // One place stays free for the closing 0xF7; a longer message is dropped whole.
        if (sysex_size_ + 1 < sysex_capacity) {
            sysex_.push_back(byte);
            ++sysex_size_;
        } else {
            sysex_overflow_ = true;
        }
        return false;
    }
    if (status_ == 0) return false; // a data byte with no status to belong to
    data_[have_++] = byte;
    if (have_ < midi_data_length(status_)) return false;
    *out = MidiMessage{status_ >= 0xF0 ? MidiMessageKind::system_common : MidiMessageKind::channel,
                       status_, data_[0], have_ > 1 ? data_[1] : uint8_t{0}};
    have_ = 0;
    if (!running_) status_ = 0; // only channel messages run on
    return true;
}

bool MidiStreamParser::feed_status(uint8_t byte, MidiMessage* out) {
    // Any status byte but a real-time one ends a message still being collected.
    have_ = 0;
    status_ = 0;
    running_ = false;
    if (in_sysex_) {
        in_sysex_ = false;
        if (byte == 0xF7) {
            if (sysex_overflow_) return false;
            sysex_.push_back(0xF7);
            ++sysex_size_;
            *out = MidiMessage{MidiMessageKind::sysex, 0xF0};
            out->sysex = sysex_.data();
            out->sysex_size = sysex_size_;
            return true;
        }
        // A sysex cut off by another status byte is incomplete: dropped.
    }
    if (byte == 0xF0) {
        in_sysex_ = true;
        sysex_overflow_ = false;
        sysex_.assign(1, 0xF0);
        sysex_size_ = 1;
        return false;
    }
    if (byte < 0xF0) {
        status_ = byte;
        running_ = true;
        return false;
    }
    switch (byte) {
    case 0xF1:
    case 0xF2:
    case 0xF3:
        status_ = byte;
        return false;
    case 0xF6:
        *out = MidiMessage{MidiMessageKind::system_common, byte};
        return true;
    default:
        // 0xF4, 0xF5 (undefined) and a stray 0xF7: ignored; like every system common
        // byte they cancel running status.
        return false;
    }
}

} // namespace platform
