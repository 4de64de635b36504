#include "platform/machine/pic8259.h"

#include <mutex>

#include "platform/machine/cpu.h"
#include "platform/machine/dispatcher.h"
#include "platform/machine/io.h"

namespace platform {
namespace {

struct PicState {
    bool attached = false;
    uint8_t mask = pic_power_on_mask;
    bool requested = false;  // IRQ0's bit of the request register
    bool in_service = false; // IRQ0's bit of the in-service register
    int64_t request_due_ns = 0;
    bool request_ahead = false; // raised ahead of its deadline: only its raiser takes it
    bool raiser_takes = false;  // its raiser is delivering it: no other thread takes it
    bool read_isr = false;      // OCW3: port 0x00 reads the in-service register, else requests
    uint64_t eois = 0;
    uint64_t merged = 0;
};

std::mutex pic_lock;
PicState state;
thread_local bool raising_ahead = false; // this thread raised the request ahead and takes it
thread_local bool raising = false;       // this thread raised the request and delivers it
// Never destroyed: a handle released at exit after the bus itself is gone would touch it.
IoHandle* const handles = new IoHandle[4];

// Called with pic_lock held. IRQ0 could go to the CPU: attached, unmasked, not in service.
bool irq0_open() {
    return state.attached && !state.in_service && !(state.mask & 0x01);
}

// Called with pic_lock held. A request raised ahead of its deadline is taken only by the
// dispatcher, which holds its output until then; no other thread runs it before its time.
bool deliverable() {
    return state.requested && irq0_open() && (!state.raiser_takes || raising) &&
           (!state.request_ahead || raising_ahead || state.request_due_ns <= dispatcher_clock_ns());
}

// The controller's side of the acknowledge cycle, asked by the CPU under its interrupt
// lock, so that a mask written by the foreground and a request taken never cross: the
// request goes in service and its vector goes to the CPU.
int acknowledge() {
    int64_t due_ns = 0;
    {
        std::lock_guard<std::mutex> hold(pic_lock);
        if (!deliverable()) return -1; // taken by another thread meanwhile, or masked
        state.requested = false;
        state.request_ahead = false;
        state.in_service = true;
        due_ns = state.request_due_ns;
    }
    dispatcher_interrupt_taken(due_ns);
    return pic_timer_vector;
}

// Hands waiting requests to the CPU until none can go. From a foreground that holds
// interrupts off the CPU refuses; enable() calls this again.
void deliver() {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(pic_lock);
            if (!deliverable()) return;
        }
        if (!cpu_take_interrupt()) return;
    }
}

// Delivers as the thread that raised the request (made: this call put it in the register):
// until it is done, no other thread takes that request. A request still waiting then
// (masked, in service, or refused by a foreground holding interrupts off) goes to whoever
// opens the way for it, as before.
void deliver_as_raiser(bool made) {
    raising = made;
    deliver();
    raising = false;
    if (!made) return;
    std::lock_guard<std::mutex> hold(pic_lock);
    state.raiser_takes = false;
}

void on_mask_write(uint16_t, uint8_t value) {
    // A foreground that writes the mask with interrupts on waits for a routine that runs
    // in another thread, as one CPU would never run both at once: once the write is
    // done, a newly masked request is neither running nor taken.
    const bool hold_off = interrupts_enabled();
    if (hold_off) disable();
    {
        std::lock_guard<std::mutex> hold(pic_lock);
        state.mask = value;
    }
    // An interrupt the dispatcher took ahead of its deadline would not come now.
    if (value & 0x01) dispatcher_interrupt_withdrawn();
    if (hold_off)
        enable(); // delivers a request that the write unmasked
    else if (!cpu_in_interrupt())
        deliver(); // refused by the CPU now, delivered at enable()
}

void on_command_write(uint16_t, uint8_t value) {
    bool ended = false;
    {
        std::lock_guard<std::mutex> hold(pic_lock);
        if ((value & 0x18) == 0x08) {
            // OCW3: bit 1 set selects the register that port 0x00 reads.
            if (value & 0x02) state.read_isr = value & 0x01;
        } else if ((value & 0x10) == 0) {
            // OCW2: non-specific EOI (0x20), or specific EOI of level 0 (0x60).
            const uint8_t op = value & 0xE0;
            if (op == 0x20 || (op == 0x60 && (value & 0x07) == 0)) {
                if (state.in_service) ended = true;
                state.in_service = false;
                ++state.eois;
            }
        }
        // ICW1 (bit 4) would start an initialisation sequence; the system never sends one.
    }
    // Inside a routine the CPU takes the next request after it returns.
    if (ended && !cpu_in_interrupt()) deliver();
}

uint8_t on_mask_read(uint16_t) {
    std::lock_guard<std::mutex> hold(pic_lock);
    return state.mask;
}

uint8_t on_command_read(uint16_t) {
    std::lock_guard<std::mutex> hold(pic_lock);
    return state.read_isr ? uint8_t{state.in_service} : uint8_t{state.requested};
}

// A program hooked or gave back the timer's vector: an interrupt taken ahead of its
// deadline would have run the other routine.
void on_vector_set(int vector_number) {
    if (vector_number == pic_timer_vector) dispatcher_interrupt_withdrawn();
}

} // namespace

void pic_init() {
    pic_shutdown();
    {
        std::lock_guard<std::mutex> hold(pic_lock);
        state = PicState{};
        state.attached = true;
    }
    handles[0] = io_register_write(pic_command_port, on_command_write);
    handles[1] = io_register_write(pic_mask_port, on_mask_write);
    handles[2] = io_register_read(pic_command_port, on_command_read);
    handles[3] = io_register_read(pic_mask_port, on_mask_read);
    cpu_set_acknowledge_hook(acknowledge);
    cpu_set_enable_hook(deliver);
    cpu_set_vector_hook(on_vector_set);
}

void pic_shutdown() {
    cpu_set_acknowledge_hook(nullptr);
    cpu_set_enable_hook(nullptr);
    cpu_set_vector_hook(nullptr);
    for (int i = 0; i < 4; ++i)
        handles[i].release();
    std::lock_guard<std::mutex> hold(pic_lock);
    state = PicState{};
}

void pic_raise_irq(int irq, int64_t due_ns) {
    if (irq != 0) return;
    bool made = false;
    {
        std::lock_guard<std::mutex> hold(pic_lock);
        if (!state.attached) return;
        if (state.requested) {
            ++state.merged; // the request register holds one: this one adds nothing
        } else {
            state.requested = true;
            state.request_due_ns = due_ns;
            made = true;
        }
        // The dispatcher's thread, waiting for a foreground that holds interrupts off, runs
        // the routine itself once they are enabled, so that its output goes stamped with
        // the deadline: the foreground's enable() leaves the request to it.
        if (made) state.raiser_takes = true;
    }
    deliver_as_raiser(made);
}

uint8_t pic_mask() {
    std::lock_guard<std::mutex> hold(pic_lock);
    return state.mask;
}

bool pic_raise_irq0_ahead(int64_t due_ns) {
    {
        std::lock_guard<std::mutex> hold(pic_lock);
        if (state.requested || !irq0_open()) return false;
        state.requested = true;
        state.request_ahead = true;
        state.request_due_ns = due_ns;
        state.raiser_takes = true;
    }
    raising_ahead = true;
    deliver_as_raiser(true);
    raising_ahead = false;
    // Masked meanwhile (the CPU waited for the foreground): before its deadline the request
    // is withdrawn, to be raised then, as the chip would raise it; after it, it waits as
    // any request.
    std::lock_guard<std::mutex> hold(pic_lock);
    if (!state.requested || !state.request_ahead) return true;
    state.request_ahead = false;
    if (state.request_due_ns <= dispatcher_clock_ns()) return true;
    state.requested = false;
    return false;
}

bool pic_irq0_masked() {
    std::lock_guard<std::mutex> hold(pic_lock);
    return (state.mask & 0x01) != 0;
}

bool pic_irq0_requested() {
    std::lock_guard<std::mutex> hold(pic_lock);
    return state.requested;
}

bool pic_irq0_in_service() {
    std::lock_guard<std::mutex> hold(pic_lock);
    return state.in_service;
}

uint64_t pic_eoi_count() {
    std::lock_guard<std::mutex> hold(pic_lock);
    return state.eois;
}

uint64_t pic_requests_merged() {
    std::lock_guard<std::mutex> hold(pic_lock);
    return state.merged;
}

} // namespace platform
