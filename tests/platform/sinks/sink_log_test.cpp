// The log sink: one line per byte, "deadline_us byte late_us": the byte's stamp, the byte
// in hex, and the hand-over's lateness (0 on the virtual clock); on the real clock in the
// order of the stamps, whole messages kept together.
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
#include "support/midi_log.h"
#include "support/midiout_files.h"
#include "support/open_files.h"
#include "support/sink_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;

class SinkLog : public testsupport::SinkTest {
  protected:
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

        // When a note on and off are written stamped with their times
        const uint64_t before_us = platform::clock_now_us();
        platform::midi_sink_write(0x90, 0);
        platform::midi_sink_write(0x3C, 320);
        platform::midi_sink_write(0x7F, 640);
        platform::midi_sink_write(0x80, 1'000'000);
        platform::midi_sink_write(0x3C, 1'000'320);
        platform::midi_sink_write(0x00, 12'345'678'901);
        const uint64_t after_us = platform::clock_now_us();

        // Then each byte is one line with its stamp; the log has no name until it closes,
        // and on the real clock what was flushed is in it (the sink's thread writes it),
        // while a render's log is written in blocks
        const std::vector<std::pair<uint64_t, unsigned>> expected = {
            {0, 0x90},         {320, 0x3c},       {640, 0x7f},
            {1'000'000, 0x80}, {1'000'320, 0x3c}, {12'345'678'901, 0x00}};
        const auto check = [&](const std::string& text) {
            const std::vector<testsupport::LogByte> got = testsupport::parse_midi_log(text);
            ASSERT_EQ(got.size(), expected.size()) << text;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].time_us, expected[i].first) << text;
                EXPECT_EQ(got[i].byte, expected[i].second) << text;
                // the hand-over minus the stamp: 0 on the virtual clock, else when written
                if (virtual_clock) {
                    EXPECT_EQ(got[i].late_us, 0) << text;
                } else {
                    const int64_t handed = static_cast<int64_t>(got[i].time_us) + got[i].late_us;
                    EXPECT_GE(handed, static_cast<int64_t>(before_us)) << text;
                    EXPECT_LE(handed, static_cast<int64_t>(after_us)) << text;
                }
            }
        };
        platform::midi_sink_flush();
        EXPECT_FALSE(std::filesystem::exists(path));
        if (!virtual_clock) check(read_file(testsupport::open_unnamed_file(dir.path())));

        // And closing adds nothing: the log holds what was sent, no closing sequence
        EXPECT_EQ(platform::midi_sink_close(), 0);
        check(read_file(path));
    }
}

TEST_F(SinkLog, OnTheRealClockMessagesAreWrittenInTheOrderOfTheirStampsAndWithdrawnOnes) {
    // Given a log on the real clock
    platform::clock_use_virtual(false);
    std::string path = dir.file("order.log");
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("log:" + path, &error), 0) << error;
    // A minute ahead: nothing is written before the close (which writes all that waits),
    // however long a busy machine holds this thread between the writes and the withdrawal
    const uint64_t now = platform::clock_now_us() + 60'000'000;

    // When an interrupt's note comes ahead of its deadline, the foreground's controller
    // after it but due before, and a later interrupt's note that is then withdrawn
    for (uint8_t b : {0x90, 0x3C, 0x40})
        platform::midi_sink_write(b, now + 3000);
    platform::midi_sink_write(0xB0, now + 10);
    platform::midi_sink_write(0x07, now + 11);
    platform::midi_sink_write(0x64, now + 3001);
    for (uint8_t b : {0x80, 0x3C, 0x00})
        platform::midi_sink_write(b, now + 3500);
    platform::midi_sink_withdraw(now + 3200);
    EXPECT_EQ(platform::midi_sink_close(), 0);

    // Then the controller comes first and whole, the note after it, the withdrawn one never
    const std::vector<testsupport::LogByte> got = testsupport::read_midi_log(path);
    std::vector<std::pair<uint64_t, unsigned>> seen;
    for (const testsupport::LogByte& b : got)
        seen.push_back({b.time_us - now, b.byte});
    const std::vector<std::pair<uint64_t, unsigned>> expected = {
        {10, 0xB0}, {11, 0x07}, {3001, 0x64}, {3000, 0x90}, {3000, 0x3C}, {3000, 0x40}};
    EXPECT_EQ(seen, expected);
    // and each line says how far ahead of its stamp it was handed over
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_LT(got[3].late_us, 0);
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
        std::snprintf(line, sizeof line, "%d %02x 0\n", i * 3, b);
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
    EXPECT_EQ(read_file(path), "9 f8 0\n");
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
                      "SMF98_MIDI_OUT=log:" + path + ": can't write " + path + ": File too large");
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
