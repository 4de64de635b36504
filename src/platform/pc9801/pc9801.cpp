#include "platform/pc9801/pc9801.h"

#include "platform/devices/mpu401.h"
#include "platform/devices/usart8251.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/sysport.h"
#include "platform/machine/wire.h"
#include "platform/sinks/midi_sink.h"

namespace platform {
namespace {

struct Assembly {
    bool started = false;
    std::string stop_error;
};
Assembly assembly;

// Vector 8 on a machine before any program hooks it: acknowledge the timer and return.
void system_timer_routine() {
    outp(pic_command_port, pic_eoi);
}

bool sink_write(uint8_t byte, uint64_t time_us, uint64_t wait_us) {
    return midi_sink_write(byte, time_us, wait_us);
}

const WireSink sinks_behind_wire{midi_sink_can_take, sink_write, midi_sink_withdraw};

} // namespace

void machine_boot_vectors() {
    cpu_set_boot_vector(pic_timer_vector, system_timer_routine);
}

void machine_connect_sinks() {
    wire_connect(&sinks_behind_wire);
    midi_sink_set_closing_hook(wire_sink_closing);
}

int machine_start(std::string* error) {
    if (assembly.started) return 0;
    std::string ignored;
    if (error == nullptr) error = &ignored;
    machine_boot_vectors();
    // The sink first: a value that cannot be opened stops the program before anything runs.
    if (midi_sink_open_from_env(error) != 0) return -1;
    machine_connect_sinks();
    pic_init();
    pit_init();
    if (midi_sink_board_present()) mpu_init(); // "absent": nothing answers at 0xE0D0
    usart_init();
    sysport_init();
    assembly.stop_error.clear();
    assembly.started = true;
    return 0;
}

void machine_stop() {
    if (!assembly.started) return;
    assembly.started = false;
    sysport_shutdown();
    usart_shutdown();
    mpu_shutdown();
    pit_shutdown();
    pic_shutdown();
    midi_sink_close(&assembly.stop_error);
    // The next sink opened is none of this machine's: no held output of it to withdraw.
    midi_sink_set_closing_hook(nullptr);
}

std::string machine_stop_error() {
    return assembly.stop_error;
}

void machine_reset() {
    machine_stop();
    assembly = Assembly{};
}

} // namespace platform
