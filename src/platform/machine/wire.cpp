/*
 * Routes each device byte either straight to the connected sink or into the held output, which
 * later sends what it collected back through here with its own stamp and a bounded wait.
 */
#include "platform/machine/wire.h"

#include <atomic>

#include "platform/machine/held_output.h"
#include "platform/machine/pit8253.h"

namespace platform {
namespace {

// Only the pointer is kept, so the sink must outlive its connection.
std::atomic<const WireSink*> connected{nullptr};

// One interrupt period, the longest a held byte may hold up the interrupt that sends it.
uint64_t period_us() {
    uint64_t clocks = pit_counter0_period();
    // A zero period would leave no wait at all, so the system's count stands in.
    if (clocks == 0) clocks = pit_system_count0;
    return clocks * pit_clock_ns / 1000;
}

} // namespace

void wire_connect(const WireSink* sink) {
    connected = sink;
}

bool wire_can_take() {
    const WireSink* sink = connected.load();
    // With nothing connected there is always room, so devices never stall.
    return sink == nullptr || sink->can_take();
}

void wire_write(uint8_t byte, uint64_t time_us) {
    if (held_output_tap(byte)) return;
    if (const WireSink* sink = connected.load()) sink->write(byte, time_us, 0);
}

void wire_sink_closing() {
    held_output_sink_closing();
}

void wire_send_stamped(const uint8_t* bytes, size_t n, uint64_t stamp_us) {
    const WireSink* sink = connected.load();
    if (sink == nullptr) return;
    uint64_t wait_us = period_us();
    for (size_t i = 0; i < n; ++i) {
        // Three bytes into a stuck sink cost one period, not three.
        if (!sink->write(bytes[i], stamp_us, wait_us)) wait_us = 0;
    }
}

void wire_withdraw(uint64_t after_us) {
    const WireSink* sink = connected.load();
    // Unlike the other two callbacks, withdraw may be null.
    if (sink != nullptr && sink->withdraw != nullptr) sink->withdraw(after_us);
}

void wire_reset() {
    connected = nullptr;
    held_output_reset();
}

} // namespace platform
