// Fixture of the converter tests: the two buffers, every global of the system reset, a
// headless console, and a temporary directory that is the current directory while a test
// runs (names typed at the prompt are relative to it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/console/conio.h"
#include "smf/smf.h"
#include "support/reset.h"
#include "support/screen.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

using testsupport::Bytes;
using testsupport::cat;
using testsupport::end_of_track;
using testsupport::mthd;
using testsupport::mtrk;
using testsupport::read_bytes;
using testsupport::reset_file_globals;
using testsupport::row_text;
using testsupport::smf0;
using testsupport::vlq;
using testsupport::write_bytes;
using testsupport::operator+;

// A meta, sysex or escape event: its head, its length as a variable-length quantity,
// and that many fill bytes.
inline Bytes long_event(Bytes head, size_t body, unsigned char fill = 0x41) {
    head = head + vlq(static_cast<uint32_t>(body));
    head.resize(head.size() + body, fill);
    return head;
}

// The source bytes of a text meta event, with a delta time of 0, that brings a track
// from `width` to exactly `target` bytes once it is split (target - width >= 5).
inline Bytes fill_to(size_t width, size_t target) {
    // 1 delta byte + FF 01 + one or two length bytes + text
    const size_t room = target - width - 1 - 2;
    const size_t body = room - 1 < 0x80 ? room - 1 : room - 2;
    return Bytes{0x00} + long_event({0xFF, 0x01}, body);
}

// The track chunks of a converted file, after a prefix of the given length.
inline std::vector<Bytes> track_chunks(const Bytes& file, size_t prefix) {
    std::vector<Bytes> tracks;
    size_t at = prefix + 14;
    while (at + 8 <= file.size()) {
        const size_t n = static_cast<size_t>(file[at + 4]) << 24 |
                         static_cast<size_t>(file[at + 5]) << 16 |
                         static_cast<size_t>(file[at + 6]) << 8 | file[at + 7];
        if (at + 8 + n > file.size()) break;
        tracks.emplace_back(file.begin() + static_cast<long>(at + 8),
                            file.begin() + static_cast<long>(at + 8 + n));
        at += 8 + n;
    }
    return tracks;
}

class ConvertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.entered());
        testsupport::reset_system();
        testsupport::use_buffers(work_buffer_);
        platform::console_start_headless();
    }

    void TearDown() override {
        platform::console_stop();
        testsupport::reset_system();
    }

    // Writes the bytes as a file of the test directory and loads it.
    void load(const Bytes& file, const std::string& name = "in.mid") {
        write_bytes(name, file);
        ASSERT_EQ(get_file(name.c_str()), 0);
    }

    // Loads the file and converts it without the console; returns the converted file.
    Bytes convert(const Bytes& file) {
        load(file);
        std::string error;
        EXPECT_EQ(convert_to_file("out.mid", &error), 0) << error;
        return read_bytes("out.mid");
    }

    // The directory's file names, sorted.
    std::vector<std::string> files() const { return testsupport::file_names(dir_.path()); }

    // The current directory while the test runs.
    testsupport::EnteredTempDir dir_{"smf98-convert"};

  private:
    Bytes work_buffer_;
};
