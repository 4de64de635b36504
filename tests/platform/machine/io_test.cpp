// The I/O bus: one device per port and direction, handlers gone with their handles, and
// a second device on a port already taken stopped at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/machine/io.h"

namespace {

// A port no device of the machine uses.
constexpr uint16_t free_port = 0x7FF0;

TEST(IoBus, AHandleServesItsPortUntilReleased) {
    // Given a device reading and writing one port
    std::vector<uint8_t> written;
    platform::IoHandle reader =
        platform::io_register_read(free_port, [](uint16_t) { return uint8_t{0x5A}; });
    platform::IoHandle writer = platform::io_register_write(
        free_port, [&](uint16_t, uint8_t value) { written.push_back(value); });

    // Then the bus reaches it, and no neighbouring port
    EXPECT_EQ(platform::inp(free_port), 0x5A);
    platform::outp(free_port, 0x12);
    EXPECT_EQ(written, std::vector<uint8_t>{0x12});
    EXPECT_EQ(platform::inp(free_port + 1), 0xFF);

    // When the handles are released, Then the port is an open bus again, free for another
    reader.release();
    writer.release();
    EXPECT_EQ(platform::inp(free_port), 0xFF);
    platform::outp(free_port, 0x34);
    EXPECT_EQ(written.size(), 1u);
    platform::IoHandle again =
        platform::io_register_read(free_port, [](uint16_t) { return uint8_t{0x01}; });
    EXPECT_EQ(platform::inp(free_port), 0x01);
}

TEST(IoBus, AMovedHandleKeepsThePortAndTheOldOneReleasesNothing) {
    platform::IoHandle first =
        platform::io_register_read(free_port, [](uint16_t) { return uint8_t{0x11}; });
    platform::IoHandle moved = std::move(first);
    first.release(); // holds nothing any more
    EXPECT_EQ(platform::inp(free_port), 0x11);
    moved.release();
    EXPECT_EQ(platform::inp(free_port), 0xFF);
}

using IoBusDeathTest = ::testing::Test;

// Two devices registered on free_port in one direction.
void register_twice(bool read) {
    platform::IoHandle first;
    platform::IoHandle second;
    if (read) {
        first = platform::io_register_read(free_port, [](uint16_t) { return uint8_t{1}; });
        second = platform::io_register_read(free_port, [](uint16_t) { return uint8_t{2}; });
    } else {
        first = platform::io_register_write(free_port, [](uint16_t, uint8_t) {});
        second = platform::io_register_write(free_port, [](uint16_t, uint8_t) {});
    }
}

TEST_F(IoBusDeathTest, ASecondDeviceOnATakenPortStopsTheProgramAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(register_twice(true), "I/O port 0x7FF0: a second device registered to read it");
    EXPECT_DEATH(register_twice(false), "I/O port 0x7FF0: a second device registered to write it");

    // The same port for reading and for writing is two directions, not two devices.
    platform::IoHandle reader =
        platform::io_register_read(free_port, [](uint16_t) { return uint8_t{7}; });
    platform::IoHandle writer = platform::io_register_write(free_port, [](uint16_t, uint8_t) {});
    EXPECT_EQ(platform::inp(free_port), 7);
}

} // namespace
