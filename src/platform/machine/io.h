// The devices' side of the I/O bus: handlers registered per port by handle objects that
// unregister themselves when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

using IoReadFn = std::function<uint8_t(uint16_t port)>;
using IoWriteFn = std::function<void(uint16_t port, uint8_t value)>;

class IoHandle {
  public:
    IoHandle() = default;
    IoHandle(uint16_t port, bool is_read);
    IoHandle(IoHandle&& other) noexcept;
    IoHandle& operator=(IoHandle&& other) noexcept;
    IoHandle(const IoHandle&) = delete;
    IoHandle& operator=(const IoHandle&) = delete;
    ~IoHandle();
    void release();

  private:
    int port_ = -1;
    bool is_read_ = false;
};

// One device per port and direction: registering a port already taken ends the program
// with a message naming the port.
[[nodiscard]] IoHandle io_register_read(uint16_t port, IoReadFn fn);
[[nodiscard]] IoHandle io_register_write(uint16_t port, IoWriteFn fn);

// An unhandled read gives 0xFF (an open bus); an unhandled write goes nowhere.

// ---- For tests ----

// Every access is recorded while tracing is on, for tests of exact port sequences.
struct IoAccess {
    bool is_write;
    uint16_t port;
    uint8_t value;
};
void io_trace_start();
void io_trace_stop();
const std::vector<IoAccess>& io_trace();

} // namespace platform
