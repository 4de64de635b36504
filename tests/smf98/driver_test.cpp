// The smf98 driver in-process on the headless presenter: the start-up and its failures,
// the interface table, and the select, load and convert cycle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "midiout/midiout.h"
#include "platform/console/conio.h"
#include "platform/dos/dos.h"
#include "platform/machine/cpu.h"
#include "platform/machine/io.h"
#include "player/player.h"
#include "smf/smf.h"
#include "smf98/driver.h"
#include "smf98/startup.h"
#include "support/reset.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Bytes;

// A format 0 file of one note on channel 1.
const Bytes Format0 = {'M', 'T',  'h',  'd',  0,    0,    0,   6, 0,    0,    0,
                       1,   0,    96,   'M',  'T',  'r',  'k', 0, 0,    0,    12,
                       0,   0x90, 0x3C, 0x40, 0x60, 0x3C, 0,   0, 0xFF, 0x2F, 0};
const Bytes Format1 = {'M', 'T', 'h', 'd', 0,   0, 0, 6, 0, 1, 0,    1,    0,
                       96,  'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};

// argv as the programs get it.
struct Args {
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "smf98");
        for (std::string& w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

class Driver : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::console_stop();
        testsupport::reset_system(); // and no heap limit
        platform::clock_use_virtual(true);
        setenv("SMF98_MIDI_OUT", "none", 1);
        ASSERT_TRUE(temp_.entered());
    }

    void TearDown() override {
        platform::heap_set_limit(0);
        platform::io_trace_stop();
        platform::console_stop();
        unsetenv("SMF98_MIDI_OUT");
    }

    void write_file(const std::string& name, const Bytes& bytes) {
        testsupport::write_bytes((dir_ / name).string(), bytes);
    }

    // Runs smf98 headless on a key script; the screen stays readable afterwards.
    int run(std::vector<std::string> words, const std::string& keys) {
        platform::console_start_headless();
        platform::console_push_keys(keys);
        Args args(std::move(words));
        return smf98_run(args.argc(), args.argv(), platform::Presenter::headless);
    }

    testsupport::EnteredTempDir temp_{"smf98-driver"};
    const fs::path dir_{temp_.path()};
};

TEST_F(Driver, AnswersHelpAndVersionBeforeAnythingStarts) {
    struct Case {
        const char* option;
        const char* output;
    };
    for (const Case& c :
         {Case{"--help", "Usage: smf98"}, Case{"--version", "smf98 " SMF98_VERSION "\n"}}) {
        SCOPED_TRACE(c.option);
        // Given an environment in which the machine could not start
        setenv("SMF98_MIDI_OUT", "no-such-sink", 1);

        // When smf98 is asked for help or its version
        testing::internal::CaptureStdout();
        Args args({c.option});
        const int status = smf98_main(args.argc(), args.argv());
        const std::string out = testing::internal::GetCapturedStdout();

        // Then it answers on standard output and ends, with nothing acquired
        EXPECT_EQ(status, 0);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        EXPECT_EQ(Buffer_top, nullptr);
        EXPECT_EQ(platform::console_presenter(), platform::Presenter::none);
    }
}

TEST_F(Driver, FailedAllocationEndsWithStatus1BeforeAnythingElse) {
    struct Case {
        unsigned long limit;
    };
    // Neither block, or only the first.
    for (const Case c : {Case{1000}, Case{Buffer_size + 1000}}) {
        SCOPED_TRACE(c.limit);
        // Given a heap too small for the two buffers
        platform::heap_set_limit(c.limit);
        platform::io_trace_start();

        // When smf98 starts
        testing::internal::CaptureStderr();
        const int status = run({}, "");
        const std::string err = testing::internal::GetCapturedStderr();

        // Then it ends with a message on standard error before touching any device
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("not enough memory"), std::string::npos) << err;
        EXPECT_EQ(Buffer_top, nullptr);
        EXPECT_EQ(F_buff, nullptr);
        EXPECT_TRUE(platform::io_trace().empty());
        EXPECT_EQ(Midi_IF, 0);
        platform::io_trace_stop();
        platform::heap_set_limit(0);
    }
}

TEST_F(Driver, FailedMachineEndsWithStatus2) {
    // Given a MIDI sink that cannot be opened
    setenv("SMF98_MIDI_OUT", "no-such-sink", 1);

    // When smf98 starts
    testing::internal::CaptureStderr();
    const int status = run({}, "");
    const std::string err = testing::internal::GetCapturedStderr();

    // Then it ends with the machine's message, the buffers released again
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find("no-such-sink"), std::string::npos) << err;
    EXPECT_EQ(Buffer_top, nullptr);
    EXPECT_EQ(F_buff, nullptr);
}

TEST_F(Driver, ChoosesTheInterfaceFromTheFirstArgument) {
    struct Case {
        std::vector<std::string> args;
        const char* sink;
        bool mpu_ok;
        int midi_if;
        uint16_t data, control, status;
        bool board_touched;
    };
    const Case cases[] = {
        {{"r"}, "none", false, 0, 0x30, 0x32, 0x32, false},
        {{"rs232"}, "none", false, 0, 0x30, 0x32, 0x32, false},
        {{"R"}, "none", true, 1, 0xE0D0, 0xE0D2, 0xE0D2, true},
        {{"x"}, "none", true, 1, 0xE0D0, 0xE0D2, 0xE0D2, true},
        {{}, "none", true, 1, 0xE0D0, 0xE0D2, 0xE0D2, true},
        {{"x"}, "absent", false, 0, 0, 0, 0, true},
        {{}, "absent", false, 0, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.args.empty() ? std::string("no argument") : c.args[0]) + " " + c.sink);
        // Given the sink and a clean screen and interface
        setenv("SMF98_MIDI_OUT", c.sink, 1);
        platform::console_reset();
        Midi_IF = 0;
        Uartd = Uartc = Uarts = 0;
        platform::io_trace_start();

        // When the program starts
        Args args(c.args);
        ASSERT_EQ(program_start(args.argc(), args.argv(), "smf98", platform::Presenter::headless),
                  0);
        const std::string row1 = platform::screen_row(1);
        bool board = false;
        for (const platform::IoAccess& a : platform::io_trace()) {
            board = board || a.port == 0xE0D0 || a.port == 0xE0D2;
        }
        EXPECT_EQ(program_stop("smf98"), 0);
        platform::io_trace_stop();

        // Then the interface is set and "MPU OK" printed (at the cursor) only as the table says
        EXPECT_EQ(row1.rfind("MPU OK", 0) == 0, c.mpu_ok) << row1;
        EXPECT_EQ(row1.find("MPU OK", 1), std::string::npos) << row1;
        if (!c.mpu_ok) {
            EXPECT_EQ(row1, std::string(80, ' '));
        }
        EXPECT_EQ(Midi_IF, c.midi_if);
        EXPECT_EQ(Uartd, c.data);
        EXPECT_EQ(Uartc, c.control);
        EXPECT_EQ(Uarts, c.status);
        EXPECT_EQ(board, c.board_touched);
        EXPECT_EQ(Buffer_top, nullptr);
        EXPECT_EQ(F_buff, nullptr);
    }
}

TEST_F(Driver, EscAtOnceEndsAfterReleasingTheBuffers) {
    // Given a folder with a file
    write_file("A.MID", Format0);

    // When the selector is left at its first showing
    const int status = run({}, "\x1B");

    // Then nothing was loaded, the buffers are released and the status is 0
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Loaded_size, 0);
    EXPECT_EQ(Buffer_top, nullptr);
    EXPECT_EQ(F_buff, nullptr);
    EXPECT_EQ(platform::console_keys_left(), 0);
}

TEST_F(Driver, FailedLoadGoesBackToTheSelector) {
    // Given a folder with a file without MThd
    write_file("BAD.MID", {'n', 'o', 't', ' ', 'm', 'i', 'd', 'i'});

    // When it is chosen, and the selector then left with q
    const int status = run({}, "\rq");

    // Then the message was shown, nothing was converted, the selector came back
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform::console_keys_left(), 0);
    EXPECT_EQ(platform::screen_row(1).rfind("can't find MThd", 0), 0u) << platform::screen_row(1);
    EXPECT_NE(platform::screen_row(3).find("BAD.MID"), std::string::npos);
}

TEST_F(Driver, RefusedFormatGoesBackToTheSelector) {
    // Given a format 1 file
    write_file("ONE.MID", Format1);

    // When it is chosen, and the selector then left
    const int status = run({}, "\r\x1B");

    // Then the converter refused it on row 1 and the selector came back
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform::console_keys_left(), 0);
    EXPECT_NE(platform::screen_row(1).find("Foramt=1"), std::string::npos)
        << platform::screen_row(1);
}

TEST_F(Driver, OnlyASuccessfulLoadSetsTheDefaultTempo) {
    // Given a tick length left from before and a folder with a file without MThd
    write_file("BAD.MID", {'n', 'o', 't', ' ', 'm', 'i', 'd', 'i'});
    TEMPO = 12345;

    // When it is chosen, and the selector then left
    ASSERT_EQ(run({}, "\rq"), 0);
    const uint32_t after_failure = TEMPO;
    // and then a file of division 96 is chosen instead, the name prompt answered with
    // nothing, and the selector left
    fs::remove(dir_ / "BAD.MID");
    write_file("A.MID", Format0);
    ASSERT_EQ(run({}, "\r\r\x1B"), 0);

    // Then only the successful load set the tick length: 500,000 us over 96
    EXPECT_EQ(after_failure, 12345u);
    EXPECT_EQ(TEMPO, 5208u);
    EXPECT_EQ(platform::console_keys_left(), 0);
}

TEST_F(Driver, ConvertsTwiceInOneRun) {
    // Given a format 0 file whose track holds only its end (the walk polls the keyboard
    // once, before that event, and swallows the key it finds), listed first
    write_file("A.STD", {'M', 'T', 'h', 'd', 0,   0, 0, 6, 0, 0, 0,    1,    0,
                         96,  'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0});

    // When it is converted twice under two names (name, then once the walk runs the
    // swallowed key and a key for the closing message), and the selector left
    for (const char* name : {"OUT1.MID", "OUT2.MID"}) {
        platform::console_push_keys(std::string("\r") + name + "\r");
        platform::console_push_later();
        platform::console_push_keys("x ");
    }
    const int status = run({}, "\x1B");

    // Then both converted files are format 1 files of sixteen tracks
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform::console_keys_left(), 0);
    for (const char* name : {"OUT1.MID", "OUT2.MID"}) {
        SCOPED_TRACE(name);
        std::ifstream in(dir_ / name, std::ios::binary);
        ASSERT_TRUE(in);
        const Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(out.size(), 14u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 14),
                  (Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 16, 0, 96}));
    }
}

} // namespace
