// The log sink: one line per byte, the clock's microseconds and the byte in hex.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/midiout_files.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

class SinkLog : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::midi_sink_close();
        platform::clock_use_virtual(true);
    }
    void TearDown() override {
        platform::midi_sink_close();
        platform::clock_use_virtual(false);
    }
    TempDir dir;
};

TEST_F(SinkLog, OneLinePerByteWithItsTime) {
    for (const bool virtual_clock : {false, true}) {
        SCOPED_TRACE(virtual_clock ? "virtual clock" : "real clock");
        // Given a log sink, on the real clock or on the virtual one of a render
        platform::clock_use_virtual(virtual_clock);
        std::string path = dir.file(virtual_clock ? "virtual.log" : "real.log");
        std::string error;
        ASSERT_EQ(platform::midi_sink_open("log:" + path, &error), 0) << error;

        // When a note on and off are written at their times
        platform::midi_sink_write(0x90, 0);
        platform::midi_sink_write(0x3C, 320);
        platform::midi_sink_write(0x7F, 640);
        platform::midi_sink_write(0x80, 1'000'000);
        platform::midi_sink_write(0x3C, 1'000'320);
        platform::midi_sink_write(0x00, 12'345'678'901);

        // Then each byte is one line; on the real clock the log under a new name is there
        // from the start and readable once flushed (the sink's thread writes it), while a
        // render's log (written in blocks) appears only when whole
        const char* expected = "0 90\n320 3c\n640 7f\n1000000 80\n1000320 3c\n12345678901 00\n";
        platform::midi_sink_flush();
        if (virtual_clock) {
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(read_file(path), expected);
        }

        // And closing adds nothing: the log holds what was sent, no closing sequence
        EXPECT_EQ(platform::midi_sink_close(), 0);
        EXPECT_EQ(read_file(path), expected);
    }
}

TEST_F(SinkLog, RandomBytesAreLoggedOneForOne) {
    // Given a log sink and random bytes
    std::string path = dir.file("random.log");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("log:" + path, &error), 0) << error;
    std::mt19937 rng(7);
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        uint8_t b = static_cast<uint8_t>(rng());
        char line[32];
        std::snprintf(line, sizeof line, "%d %02x\n", i * 3, b);
        expected += line;
        // When each is written
        platform::midi_sink_write(b, static_cast<uint64_t>(i) * 3);
    }
    platform::midi_sink_close();

    // Then every byte has its line, in order
    EXPECT_EQ(read_file(path), expected);
}

TEST_F(SinkLog, AnExistingLogIsReplaced) {
    // Given a log file from an earlier run
    std::string path = dir.file("midi.log");
    {
        std::string error;
        ASSERT_EQ(platform::midi_sink_open("log:" + path, &error), 0);
        platform::midi_sink_write(0xFE, 5);
        platform::midi_sink_close();
    }
    // When a new run logs one byte
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("log:" + path, &error), 0);
    platform::midi_sink_write(0xF8, 9);
    platform::midi_sink_close();

    // Then the log holds only the new run
    EXPECT_EQ(read_file(path), "9 f8\n");
}

TEST_F(SinkLog, AFailedWriteIsReportedAtClosingNamingTheFileAndTheReason) {
    for (const bool virtual_clock : {false, true}) {
        SCOPED_TRACE(virtual_clock ? "virtual clock" : "real clock");
        platform::clock_use_virtual(virtual_clock);
        // Given an old log and a new name, written by a process whose files may not grow (a
        // full disk as this process sees it)
        const std::string old_log = dir.file("old.log");
        const std::string fresh = dir.file("fresh.log");
        ASSERT_TRUE(testsupport::write_file(old_log, "1 f8\n"));
        for (const std::string& path : {old_log, fresh}) {
            SCOPED_TRACE(path);
            std::string error;
            ASSERT_EQ(platform::midi_sink_open("log:" + path, &error), 0) << error;
            rlimit old_limit;
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
            rlimit none = old_limit;
            none.rlim_cur = 0;
            auto old_handler = std::signal(SIGXFSZ, SIG_IGN); // a failed write, not a kill
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);

            // When bytes are written
            EXPECT_EQ(platform::midi_sink_failure(), "");
            platform::midi_sink_write(0x90, 0);
            platform::midi_sink_write(0x3C, 10);

            // Then the failure is known at once, while the sink is open
            platform::midi_sink_flush();
            EXPECT_EQ(platform::midi_sink_failure(), "log: File too large");

            // And closing fails with the sink, the file and the reason
            const int closed = platform::midi_sink_close(&error);
            ::setrlimit(RLIMIT_FSIZE, &old_limit);
            std::signal(SIGXFSZ, old_handler);
            EXPECT_EQ(closed, -1);
            EXPECT_EQ(error,
                      "SMF98_MIDI_OUT=log:" + path + ": cannot write " + path + ": File too large");
        }
        // And the old log is as it was, the new name left free, and nothing else there
        EXPECT_EQ(read_file(old_log), "1 f8\n");
        EXPECT_EQ(testsupport::file_names(dir.path()), std::vector<std::string>{"old.log"});
        std::filesystem::remove(old_log);
    }
    std::string error;

    // And a log that worked closes without a message after it
    const std::string path = dir.file("midi.log");
    ASSERT_EQ(platform::midi_sink_open("log:" + path, &error), 0) << error;
    platform::midi_sink_write(0x90, 0);
    error.clear();
    EXPECT_EQ(platform::midi_sink_close(&error), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(platform::midi_sink_failure(), "");
}

TEST_F(SinkLog, BytesAFullQueueHasNoRoomForAreCountedAndReportedAtClosing) {
    // Given a log on the real clock (written by its own thread) into a pipe that nobody
    // reads yet: the sink's thread is stuck writing
    platform::clock_use_virtual(false);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const int reader = ends[0];
    ::fcntl(ends[1], F_SETFL, 0); // the sink's writes wait for room
    std::string error;
    ASSERT_EQ(platform::midi_sink_open_log_on(ends[1], "log:pipe", &error), 0) << error;
    ::close(ends[1]); // the sink keeps its own

    // When more bytes are written than its queue and the pipe hold
    constexpr int written = 200'000;
    for (int i = 0; i < written; ++i)
        platform::midi_sink_write(0xF8, 0);

    // Then the bytes without room are counted, and no write waited for them
    const uint64_t dropped = platform::midi_sink_dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, uint64_t{written});

    // And once the pipe is read, closing writes the rest and reports the drops
    std::thread drain([reader] {
        ::fcntl(reader, F_SETFL, 0);
        char buf[4096];
        while (::read(reader, buf, sizeof buf) > 0) {
        }
    });
    EXPECT_EQ(platform::midi_sink_close(&error), -1);
    drain.join();
    ::close(reader);
    EXPECT_EQ(error, "SMF98_MIDI_OUT=log:pipe: " + std::to_string(dropped) +
                         " bytes dropped: the output did not keep up");
    EXPECT_EQ(platform::midi_sink_dropped(), 0u);
}

} // namespace
