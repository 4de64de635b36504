#include "platform/devices/mpu401.h"

#include <deque>
#include <mutex>

#include "platform/devices/mpu401_test_hooks.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/machine/wire.h"

namespace platform {
namespace {

struct Pending {
    uint8_t byte;
    uint64_t ready_us; // the board has it to read from this time on
};

struct MpuState {
    bool uart = false;
    std::deque<Pending> to_host; // acknowledgements waiting to be read
    uint64_t sent = 0;
    uint64_t lost = 0;
    MpuResetAnswer answer = MpuResetAnswer::ack;
    uint32_t answer_delay_us = 0;
    uint8_t other_byte = 0x00;
    int busy_reads = 0; // status reads still to show busy; -1: all of them
};

constexpr size_t fifo_size = 16; // bytes to the host beyond this are lost, as in the board's FIFO

std::mutex lock;
MpuState state;
IoHandle data_read, data_write, command_read, command_write;

void queue_to_host(uint8_t byte, uint64_t delay_us) {
    if (state.to_host.size() < fifo_size)
        state.to_host.push_back({byte, clock_now_us() + delay_us});
}

bool has_data() {
    return !state.to_host.empty() && state.to_host.front().ready_us <= clock_now_us();
}

bool busy() {
    return state.busy_reads != 0 || (state.uart && !wire_can_take());
}

uint8_t read_data(uint16_t) {
    std::lock_guard<std::mutex> hold(lock);
    if (!has_data()) return 0xFF; // nothing latched: the data lines float high
    uint8_t byte = state.to_host.front().byte;
    state.to_host.pop_front();
    return byte;
}

uint8_t read_status(uint16_t) {
    std::lock_guard<std::mutex> hold(lock);
    uint8_t status = 0;
    if (busy()) status |= mpu_status_busy;
    if (!has_data()) status |= mpu_status_no_data;
    if (state.busy_reads > 0) --state.busy_reads;
    return status;
}

void write_data(uint16_t, uint8_t value) {
    std::lock_guard<std::mutex> hold(lock);
    if (!state.uart) return; // intelligent mode: command parameters, which nothing sends
    if (busy()) {
        ++state.lost; // written over a full output: the real board drops it too
        return;
    }
    wire_write(value, clock_now_us());
    ++state.sent;
}

void write_command(uint16_t, uint8_t value) {
    std::lock_guard<std::mutex> hold(lock);
    if (value == mpu_cmd_reset) {
        // Acknowledged also in UART mode, as the compatible boards do, so a second
        // reset-and-UART sequence works like the first.
        state.uart = false;
        state.to_host.clear();
        switch (state.answer) {
        case MpuResetAnswer::ack:
            queue_to_host(mpu_ack, state.answer_delay_us);
            break;
        case MpuResetAnswer::other_byte:
            queue_to_host(state.other_byte, state.answer_delay_us);
            break;
        case MpuResetAnswer::none:
            break;
        }
        return;
    }
    if (state.uart) return; // UART mode knows no command but reset
    if (value == mpu_cmd_uart) state.uart = true;
    queue_to_host(mpu_ack, 0); // intelligent mode acknowledges every command
}

} // namespace

void mpu_init() {
    mpu_shutdown();
    std::lock_guard<std::mutex> hold(lock);
    state = MpuState{};
    data_read = io_register_read(mpu_data_port, read_data);
    data_write = io_register_write(mpu_data_port, write_data);
    command_read = io_register_read(mpu_command_port, read_status);
    command_write = io_register_write(mpu_command_port, write_command);
}

void mpu_shutdown() {
    data_read.release();
    data_write.release();
    command_read.release();
    command_write.release();
    std::lock_guard<std::mutex> hold(lock);
    state = MpuState{};
}

bool mpu_in_uart_mode() {
    std::lock_guard<std::mutex> hold(lock);
    return state.uart;
}

uint64_t mpu_bytes_sent() {
    std::lock_guard<std::mutex> hold(lock);
    return state.sent;
}

uint64_t mpu_bytes_lost() {
    std::lock_guard<std::mutex> hold(lock);
    return state.lost;
}

void mpu_test_reset_answer(MpuResetAnswer answer, uint32_t delay_us, uint8_t other) {
    std::lock_guard<std::mutex> hold(lock);
    state.answer = answer;
    state.answer_delay_us = delay_us;
    state.other_byte = other;
}

void mpu_test_busy_for_reads(int reads) {
    std::lock_guard<std::mutex> hold(lock);
    state.busy_reads = reads;
}

} // namespace platform
