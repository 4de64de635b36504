/*
 * Routes port reads and writes to the handlers that devices register, one map per direction.
 * Registration puts a handler in its map and returns an IoHandle, whose release takes it out
 * again. inp and outp look the handler up under the bus lock but call it with the lock free, and
 * both append to the trace while tracing is on.
 */
#include "platform/machine/io.h"

#include "platform/machine/cpu.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

struct Bus {
    std::mutex lock;
    std::map<uint16_t, IoReadFn> readers;
    std::map<uint16_t, IoWriteFn> writers;
    bool tracing = false;
    std::vector<IoAccess> trace;
};

// Never destroyed: device handles held in statics unregister at exit, after the bus
// would otherwise be gone.
Bus& bus() {
    static Bus* b = new Bus;
    return *b;
}

// Two devices that answer on one port are a fault of the machine's wiring, not of any
// input: stop at once, before either one misbehaves.
template <typename Fn>
void add_handler(std::map<uint16_t, Fn>& handlers, uint16_t port, Fn fn, const char* side) {
    // emplace leaves an existing entry alone and reports false, which is how a duplicate shows.
    if (!handlers.emplace(port, std::move(fn)).second) {
        std::fprintf(stderr, "I/O port 0x%04X: a second device registered to %s it\n", port, side);
        std::abort();
    }
}

} // namespace

IoHandle::IoHandle(uint16_t port, bool is_read) : port_(port), is_read_(is_read) {}

IoHandle::IoHandle(IoHandle&& other) noexcept : port_(other.port_), is_read_(other.is_read_) {
    // -1 lies outside the 16-bit port range and marks an empty handle, so the source's destructor
    // erases nothing.
    other.port_ = -1;
}

IoHandle& IoHandle::operator=(IoHandle&& other) noexcept {
    if (this != &other) {
        // The old registration must go before its port number is overwritten, or nothing could
        // erase it. The new one is already in the map by then, so re-registering the same port
        // needs an explicit release first.
        release();
        port_ = other.port_;
        is_read_ = other.is_read_;
        other.port_ = -1;
    }
    return *this;
}

IoHandle::~IoHandle() {
    release();
}

void IoHandle::release() {
    if (port_ < 0) return;
    Bus& b = bus();
    std::lock_guard<std::mutex> hold(b.lock);
    if (is_read_)
        b.readers.erase(static_cast<uint16_t>(port_));
    else
        b.writers.erase(static_cast<uint16_t>(port_));
    port_ = -1;
}

IoHandle io_register_read(uint16_t port, IoReadFn fn) {
    Bus& b = bus();
    std::lock_guard<std::mutex> hold(b.lock);
    add_handler(b.readers, port, std::move(fn), "read");
    return IoHandle(port, true);
}

IoHandle io_register_write(uint16_t port, IoWriteFn fn) {
    Bus& b = bus();
    std::lock_guard<std::mutex> hold(b.lock);
    add_handler(b.writers, port, std::move(fn), "write");
    return IoHandle(port, false);
}

uint8_t inp(uint16_t port) {
    Bus& b = bus();
    // A copy, so that the handler runs unlocked: the mutex is not recursive, and a handler may
    // itself reach the bus.
    IoReadFn fn;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        auto it = b.readers.find(port);
        if (it != b.readers.end()) fn = it->second;
    }
    uint8_t value = fn ? fn(port) : 0xFF; // nothing on the port: an open bus reads all ones
    std::lock_guard<std::mutex> hold(b.lock);
    if (b.tracing) b.trace.push_back({false, port, value});
    return value;
}

void outp(uint16_t port, uint8_t value) {
    Bus& b = bus();
    IoWriteFn fn;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        // Recorded before the handler runs, so accesses it makes come after this one; inp records
        // afterwards, once the value is known.
        if (b.tracing) b.trace.push_back({true, port, value});
        auto it = b.writers.find(port);
        if (it != b.writers.end()) fn = it->second;
    }
    if (fn) fn(port, value);
}

void io_trace_start() {
    Bus& b = bus();
    std::lock_guard<std::mutex> hold(b.lock);
    b.trace.clear();
    b.tracing = true;
}

void io_trace_stop() {
    Bus& b = bus();
    std::lock_guard<std::mutex> hold(b.lock);
    b.tracing = false;
}

const std::vector<IoAccess>& io_trace() {
    // Returned without the lock: read it once tracing has stopped, as a further access could
    // reallocate the vector.
    return bus().trace;
}

} // namespace platform
