/*
 * Builds and takes down the MIDI side of the machine around each test, and counts port accesses in
 * a trace. SetUp goes from the processor and clock through the globals and recording sink to the
 * devices; TearDown stops the devices before it closes the sink. The interface globals are reset
 * at both ends, so a test's choice of interface does not reach the next one.
 */
#include "support/midi_machine.h"

#include <algorithm>

#include "midiout/midiout.h"
#include "platform/devices/mpu401.h"
#include "platform/devices/usart8251.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/sysport.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"

namespace testsupport {

// io_command and io_status share port 0xE0D2, so only the direction of an access tells a command
// from a status read.
void reset_midi_globals() {
    Midi_IF = 0;
    io_data = 0xE0D0;
    io_command = 0xE0D2;
    io_status = 0xE0D2;
    Uartd = 0;
    Uartc = 0;
    Uarts = 0;
}

void MidiMachineTest::SetUp() {
    platform::io_trace_stop();
    platform::machine_boot_vectors();
    platform::cpu_reset();
    platform::clock_use_virtual(true);
    reset_midi_globals();
    platform::midi_sink_open_recorder();
    platform::machine_connect_sinks();
    platform::pit_init();
    platform::mpu_init();
    platform::usart_init();
    platform::sysport_init();
}

// The devices shut down in the reverse of the order in which SetUp starts them.
void MidiMachineTest::TearDown() {
    platform::io_trace_stop();
    platform::sysport_shutdown();
    platform::usart_shutdown();
    platform::mpu_shutdown();
    platform::pit_shutdown();
    platform::midi_sink_close();
    platform::machine_boot_vectors();
    platform::cpu_reset();
    platform::clock_use_virtual(false);
    reset_midi_globals();
}

std::vector<platform::IoAccess> traced() {
    return platform::io_trace();
}

int count_reads(const std::vector<platform::IoAccess>& trace, uint16_t port) {
    return static_cast<int>(std::count_if(trace.begin(), trace.end(), [port](const auto& a) {
        return !a.is_write && a.port == port;
    }));
}

int count_writes(const std::vector<platform::IoAccess>& trace, uint16_t port) {
    return static_cast<int>(std::count_if(trace.begin(), trace.end(), [port](const auto& a) {
        return a.is_write && a.port == port;
    }));
}

} // namespace testsupport
