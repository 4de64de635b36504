// The start-up's choice of interface from the first argument, on the machine as the
// programs start it, with the board installed (none) or missing (absent).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/devices/usart8251.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "platform/pc9801/pc9801.h"
#include "platform/sinks/midi_sink.h"
#include "smf98/startup.h"
#include "support/midi_machine.h"
#include "support/midiout_files.h"

namespace {

using testsupport::ScopedEnv;

class InterfaceTable : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::machine_stop();
        platform::io_trace_stop();
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(true);
        testsupport::reset_midi_globals();
        platform::console_start_headless();
        platform::console_reset();
    }
    void TearDown() override {
        platform::io_trace_stop();
        platform::machine_stop();
        platform::console_reset();
        platform::machine_boot_vectors();
        platform::cpu_reset();
        platform::clock_use_virtual(false);
        testsupport::reset_midi_globals();
    }
    // Starts the machine with SMF98_MIDI_OUT = sink and runs the interface choice.
    void start_with(const char* sink, std::vector<std::string> args) {
        ScopedEnv env("SMF98_MIDI_OUT", sink);
        std::string error;
        ASSERT_EQ(platform::machine_start(&error), 0) << error;
        std::vector<char*> argv{const_cast<char*>("smf98")};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        platform::io_trace_start();
        set_interface(static_cast<int>(args.size()) + 1, argv.data());
        platform::io_trace_stop();
    }
};

struct TableCase {
    const char* sink;
    std::vector<std::string> args;
    int midi_if;
    uint16_t uartd, uartc, uarts;
    const char* printed;
    uint64_t elapsed_us;
    bool board_addressed;
};

const TableCase table[] = {
    {"none", {"r"}, 0, 0x30, 0x32, 0x32, "", 0, false},
    {"none", {"rs232"}, 0, 0x30, 0x32, 0x32, "", 0, false},
    {"none", {"R"}, 1, 0xE0D0, 0xE0D2, 0xE0D2, "MPU OK", 200'000, true},
    {"none", {"x"}, 1, 0xE0D0, 0xE0D2, 0xE0D2, "MPU OK", 200'000, true},
    {"none", {}, 1, 0xE0D0, 0xE0D2, 0xE0D2, "MPU OK", 200'000, true},
    {"absent", {"r"}, 0, 0x30, 0x32, 0x32, "", 0, false},
    {"absent", {"rs232"}, 0, 0x30, 0x32, 0x32, "", 0, false},
    {"absent", {"R"}, 0, 0, 0, 0, "", 1'200'000, true},
    {"absent", {"x"}, 0, 0, 0, 0, "", 1'200'000, true},
    {"absent", {}, 0, 0, 0, 0, "", 1'200'000, true},
};

TEST_F(InterfaceTable, FirstArgumentAndBoardDecideTheInterface) {
    for (const TableCase& c : table) {
        std::string what =
            std::string(c.sink) + " " + (c.args.empty() ? "(no argument)" : c.args[0]);
        SetUp();
        // Given the machine with this sink, When the interface is chosen for the arguments
        uint64_t start = platform::clock_now_us();
        start_with(c.sink, c.args);

        // Then the globals, the screen and the time spent are those of the table
        EXPECT_EQ(Midi_IF, c.midi_if) << what;
        EXPECT_EQ(Uartd, c.uartd) << what;
        EXPECT_EQ(Uartc, c.uartc) << what;
        EXPECT_EQ(Uarts, c.uarts) << what;
        std::string row = platform::screen_row(1);
        EXPECT_EQ(row,
                  std::string(c.printed) + std::string(80 - std::string(c.printed).size(), ' '))
            << what;
        EXPECT_EQ(platform::wherex(), 1 + int(std::string(c.printed).size())) << what;
        EXPECT_EQ(platform::clock_now_us() - start, c.elapsed_us) << what;
        auto trace = testsupport::traced();
        bool board = testsupport::count_writes(trace, 0xE0D2) > 0;
        EXPECT_EQ(board, c.board_addressed) << what;
        if (c.midi_if == 0 && c.uarts == 0x32) {
            EXPECT_EQ(platform::usart_bit_rate(), 31'250u) << what;
        }
        TearDown();
    }
}

TEST_F(InterfaceTable, BytesComeOutOfTheChosenInterfaceIntoTheLog) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"r"}}, {{"x"}}};
    for (const Case& c : cases) {
        SetUp();
        // Given the machine logging its MIDI and an interface chosen
        testsupport::TempDir dir;
        std::string sink = "log:" + dir.file("midi.log");
        start_with(sink.c_str(), c.args);
        uint64_t t = platform::clock_now_us();

        // When a note is sent
        midi_out(0x90);
        platform::clock_advance_us(320);
        midi_out(0x3C);
        platform::clock_advance_us(320);
        midi_out(0x40);
        platform::machine_stop();

        // Then the log has the three bytes at their times and nothing else
        std::string expected = std::to_string(t) + " 90 0\n" + std::to_string(t + 320) + " 3c 0\n" +
                               std::to_string(t + 640) + " 40 0\n";
        EXPECT_EQ(testsupport::read_file(dir.file("midi.log")), expected) << c.args[0];
        TearDown();
    }
}

TEST_F(InterfaceTable, WithTheBoardAbsentBytesGoNowhere) {
    // Given no board and no r argument
    start_with("absent", {});
    platform::io_trace_start();

    // When bytes are sent, Then no port is touched
    midi_out(0x90);
    EXPECT_TRUE(testsupport::traced().empty());
}

} // namespace
