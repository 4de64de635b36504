// The emulated MPU-401 board as the host sees it through its two ports.
#include <gtest/gtest.h>

#include <vector>

#include "platform/devices/mpu401.h"
#include "platform/devices/mpu401_test_hooks.h"
#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/midi_machine.h"

namespace {

using namespace platform;

class MpuBoard : public testsupport::MidiMachineTest {};

TEST_F(MpuBoard, AtPowerOnThereIsNothingToReadAndTheBoardIsNotBusy) {
    EXPECT_EQ(inp(mpu_command_port), mpu_status_no_data);
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
    EXPECT_FALSE(mpu_in_uart_mode());
}

TEST_F(MpuBoard, ResetIsAcknowledgedWith0xFE) {
    // Given a board, When it is reset
    outp(mpu_command_port, mpu_cmd_reset);

    // Then the status shows a byte to read, and that byte is the acknowledgement
    EXPECT_EQ(inp(mpu_command_port) & mpu_status_no_data, 0);
    EXPECT_EQ(inp(mpu_data_port), mpu_ack);
    EXPECT_EQ(inp(mpu_command_port) & mpu_status_no_data, mpu_status_no_data);
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
}

TEST_F(MpuBoard, UartModeIsAcknowledgedAndSendsDataBytesToTheSinkWithTheirTime) {
    // Given a board switched to UART mode
    outp(mpu_command_port, mpu_cmd_reset);
    inp(mpu_data_port);
    outp(mpu_command_port, mpu_cmd_uart);
    ASSERT_TRUE(mpu_in_uart_mode());
    EXPECT_EQ(inp(mpu_data_port), mpu_ack);

    // When three bytes are written at different times
    outp(mpu_data_port, 0x90);
    clock_advance_us(320);
    outp(mpu_data_port, 0x3C);
    clock_advance_us(320);
    outp(mpu_data_port, 0x40);

    // Then the sink has them with their times
    std::vector<MidiSinkByte> expected{{0x90, 0}, {0x3C, 320}, {0x40, 640}};
    EXPECT_EQ(midi_sink_recorded(), expected);
    EXPECT_EQ(mpu_bytes_sent(), 3u);
}

TEST_F(MpuBoard, DataBytesOutsideUartModeGoNowhere) {
    // Given a board after reset (intelligent mode), When a data byte is written
    outp(mpu_command_port, mpu_cmd_reset);
    outp(mpu_data_port, 0x90);

    // Then nothing reaches the sink
    EXPECT_TRUE(midi_sink_recorded().empty());
}

TEST_F(MpuBoard, ResetInUartModeIsAcknowledgedAndLeavesUartMode) {
    // Given a board in UART mode with the earlier acknowledgement still unread
    outp(mpu_command_port, mpu_cmd_reset);
    inp(mpu_data_port);
    outp(mpu_command_port, mpu_cmd_uart);

    // When it is reset again
    outp(mpu_command_port, mpu_cmd_reset);

    // Then it answers once, and is back in intelligent mode
    EXPECT_FALSE(mpu_in_uart_mode());
    EXPECT_EQ(inp(mpu_data_port), mpu_ack);
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
}

TEST_F(MpuBoard, UartModeIgnoresEveryCommandButReset) {
    outp(mpu_command_port, mpu_cmd_reset);
    inp(mpu_data_port);
    outp(mpu_command_port, mpu_cmd_uart);
    inp(mpu_data_port);
    for (uint8_t cmd : {0x3F, 0x94, 0xAC})
        outp(mpu_command_port, cmd);
    EXPECT_TRUE(mpu_in_uart_mode());
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
}

TEST_F(MpuBoard, ALateAnswerIsReadableOnlyFromItsTime) {
    // Given a board that answers a reset after 250 ms
    mpu_test_reset_answer(MpuResetAnswer::ack, 250'000);
    outp(mpu_command_port, mpu_cmd_reset);

    // When it is read at 200 ms, Then there is nothing; at 250 ms the answer is there
    clock_advance_us(200'000);
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
    clock_advance_us(50'000);
    EXPECT_EQ(inp(mpu_data_port), mpu_ack);
}

TEST_F(MpuBoard, AnotherAnswerOrNone) {
    mpu_test_reset_answer(MpuResetAnswer::other_byte, 0, 0x00);
    outp(mpu_command_port, mpu_cmd_reset);
    EXPECT_EQ(inp(mpu_data_port), 0x00);

    mpu_test_reset_answer(MpuResetAnswer::none);
    outp(mpu_command_port, mpu_cmd_reset);
    EXPECT_EQ(inp(mpu_command_port) & mpu_status_no_data, mpu_status_no_data);
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
}

TEST_F(MpuBoard, BusyForSomeReadsThenReady) {
    // Given a board in UART mode whose output is busy for two status reads
    outp(mpu_command_port, mpu_cmd_reset);
    outp(mpu_command_port, mpu_cmd_uart);
    mpu_test_busy_for_reads(2);

    // When the status is read three times, Then bit 6 shows busy twice
    EXPECT_EQ(inp(mpu_command_port) & mpu_status_busy, mpu_status_busy);
    EXPECT_EQ(inp(mpu_command_port) & mpu_status_busy, mpu_status_busy);
    EXPECT_EQ(inp(mpu_command_port) & mpu_status_busy, 0);
}

TEST_F(MpuBoard, AByteWrittenWhileBusyIsLostAsOnTheBoard) {
    // Given a board in UART mode that stays busy
    outp(mpu_command_port, mpu_cmd_reset);
    outp(mpu_command_port, mpu_cmd_uart);
    mpu_test_busy_for_reads(-1);

    // When the host writes anyway, Then nothing goes out and the loss is counted
    outp(mpu_data_port, 0x90);
    EXPECT_TRUE(midi_sink_recorded().empty());
    EXPECT_EQ(mpu_bytes_lost(), 1u);
}

TEST_F(MpuBoard, TheAnswerQueueIsBounded) {
    // Given many commands in intelligent mode, none of their answers read
    outp(mpu_command_port, mpu_cmd_reset);
    for (int i = 0; i < 100; ++i)
        outp(mpu_command_port, 0x94);

    // When everything is read, Then at most the board's FIFO of answers was kept
    int answers = 0;
    while (inp(mpu_data_port) == mpu_ack)
        ++answers;
    EXPECT_EQ(answers, 16);
}

TEST_F(MpuBoard, AfterShutdownTheBusReadsOpen) {
    mpu_shutdown();
    EXPECT_EQ(inp(mpu_command_port), 0xFF);
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
    outp(mpu_command_port, mpu_cmd_reset);
    EXPECT_EQ(inp(mpu_data_port), 0xFF);
}

} // namespace
