/*
 * Keeps one byte behind an I/O port: reads return it, writes replace it, and it is atomic for use
 * across threads.
 */
#include "platform/machine/sysport.h"

#include <atomic>

#include "platform/machine/io.h"

namespace platform {
namespace {

std::atomic<uint8_t> value{sysport_power_on};
IoHandle port_read, port_write;

} // namespace

void sysport_init() {
    // Releasing first lets a repeated init start again from the power-on value.
    sysport_shutdown();
    port_read = io_register_read(sysport_port, [](uint16_t) { return value.load(); });
    port_write = io_register_write(sysport_port, [](uint16_t, uint8_t v) { value = v; });
}

void sysport_shutdown() {
    port_read.release();
    port_write.release();
    value = sysport_power_on;
}

uint8_t sysport_value() {
    return value.load();
}

} // namespace platform
