#include "platform/machine/machine.h"

#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"
#include "platform/machine/sysport.h"
#include "platform/midi/midi_sink.h"
#include "platform/midi/mpu401.h"
#include "platform/midi/usart8251.h"

namespace platform {
namespace {

bool started = false;
std::string stop_error;

} // namespace

int machine_start(std::string* error) {
    if (started) return 0;
    std::string ignored;
    if (error == nullptr) error = &ignored;
    // The sink first: a value that cannot be opened stops the program before anything runs.
    if (midi_sink_open_from_env(error) != 0) return -1;
    pic_init();
    pit_init();
    if (midi_sink_board_present()) mpu_init(); // "absent": nothing answers at 0xE0D0
    usart_init();
    sysport_init();
    stop_error.clear();
    started = true;
    return 0;
}

void machine_stop() {
    if (!started) return;
    started = false;
    sysport_shutdown();
    usart_shutdown();
    mpu_shutdown();
    pit_shutdown();
    pic_shutdown();
    midi_sink_close(&stop_error);
}

std::string machine_stop_error() {
    return stop_error;
}

} // namespace platform
