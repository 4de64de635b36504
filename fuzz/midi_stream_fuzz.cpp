// Feeds arbitrary bytes to the MIDI stream parser and every message it gives to the ALSA
// event conversion, checking that each message is well formed; then uses the same bytes
// as port accesses to the emulated board, serial port and timer counter 2.
#include <cstdint>
#include <cstdlib>

#include "platform/devices/mpu401.h"
#include "platform/devices/usart8251.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/machine/pit8253.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_alsa.h"
#include "platform/sinks/midi_sink_stream.h"
#include "platform/sinks/midi_sink_test_hooks.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// One parser takes the whole input, so state left by one byte carries into the next; feed()
// returns true only when a byte yields a message, and the other bytes go round again.
void parse_all(const uint8_t* data, size_t size) {
    platform::MidiStreamParser parser;
    platform::MidiMessage m;
    for (size_t i = 0; i < size; ++i) {
        if (!parser.feed(data[i], &m)) continue;
        check(m.data1 < 0x80 && m.data2 < 0x80);
        if (m.kind == platform::MidiMessageKind::sysex) {
            // The size counts both the opening 0xF0 and the closing 0xF7, hence at least 2. This
            // check must come before the next one, which indexes with sysex_size - 1.
            check(m.sysex_size >= 2 && m.sysex_size <= platform::MidiStreamParser::sysex_capacity);
            check(m.sysex[0] == 0xF0 && m.sysex[m.sysex_size - 1] == 0xF7);
        }
        snd_seq_event_t ev;
        check(platform::midi_sink_alsa_event(m, &ev));
    }
}

// The recorder is opened before the sinks are connected and closed only after the devices are shut
// down. Each input sets the devices up anew.
void drive_devices(const uint8_t* data, size_t size) {
    static constexpr uint16_t ports[] = {platform::mpu_data_port,     platform::mpu_command_port,
                                         platform::usart_data_port,   platform::usart_control_port,
                                         platform::pit_counter2_port, platform::pit_control_port};
    platform::midi_sink_open_recorder();
    platform::machine_connect_sinks();
    platform::pit_init();
    platform::mpu_init();
    platform::usart_init();
    // Input is used in pairs, and an odd last byte is dropped. Writing i + 1 < size avoids the
    // wrap that size - 1 would have on empty input.
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint8_t op = data[i];
        // Bit 0 picks write or read, the bits above it the port, and the top four also the delay:
        // 0x35 writes, 26 % 6 = 2 gives usart_data_port, then 3 microseconds pass. A read ignores
        // the pair's second byte.
        uint16_t port = ports[(op >> 1) % 6];
        if (op & 1)
            platform::outp(port, data[i + 1]);
        else
            platform::inp(port);
        platform::clock_advance_us(op >> 4);
    }
    platform::usart_shutdown();
    platform::mpu_shutdown();
    platform::pit_shutdown();
    platform::midi_sink_close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initializer runs once per process, so the virtual clock is on before the first
    // input reaches a device.
    static bool ready = [] {
        platform::clock_use_virtual(true);
        return true;
    }();
    (void)ready;
    parse_all(data, size);
    drive_devices(data, size);
    return 0;
}
