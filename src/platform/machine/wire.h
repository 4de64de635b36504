// The MIDI OUT wire: the devices on the bus (the MPU-401 board, the 8251) put their bytes on
// it, and whatever the machine's assembly connects behind it takes them. The dispatcher's
// held output sits on the wire: what an interrupt routine run on the dispatcher's thread
// sends is collected there and handed on when the routine returns, stamped with the
// interrupt's deadline.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// What takes the bytes at the end of the wire.
struct WireSink {
    // False while it cannot take another byte (its queue is full).
    bool (*can_take)();
    // One byte stamped time_us (the time it is due, clock_now_us's count, perhaps still to
    // come); waits at most wait_us for room, and drops the byte (counting it) when none
    // came. False when it was dropped.
    bool (*write)(uint8_t byte, uint64_t time_us, uint64_t wait_us);
    // The interrupts due after after_us were withdrawn: what it holds stamped after that
    // time is dropped.
    void (*withdraw)(uint64_t after_us);
};

// Connects sink behind the wire (null: nothing, every byte is lost).
void wire_connect(const WireSink* sink);
// For the devices: false while the sink behind cannot take a byte (the board shows busy,
// the serial port holds its byte).
bool wire_can_take();
// For the devices: a byte sent at time_us (clock_now_us()). It goes to the sink at once,
// stamped time_us, or from an interrupt routine on the dispatcher's thread is collected
// until the routine returns. Never waits for room.
void wire_write(uint8_t byte, uint64_t time_us);
// The sink behind is closing: what it holds for a time to come goes nowhere.
void wire_sink_closing();

// For the held output: sends n bytes now, in order, stamped stamp_us. A byte waits at most
// one period of counter 0 for room in a full sink; once one was dropped so, the rest of the
// n go only where there is room at once.
void wire_send_stamped(const uint8_t* bytes, size_t n, uint64_t stamp_us);
// For the held output: the interrupts due after after_us were withdrawn (see WireSink).
void wire_withdraw(uint64_t after_us);

// For tests: nothing connected, nothing held.
void wire_reset();

} // namespace platform
