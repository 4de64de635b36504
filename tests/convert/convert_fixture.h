// Fixture of the converter tests: the two buffers, every global of the loader and the
// converter reset, a headless console, and a temporary directory that is the current
// directory while a test runs (names typed at the prompt are relative to it).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/conio.h"
#include "platform/dos.h"
#include "smf/smf.h"

using Bytes = std::vector<unsigned char>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An MThd chunk of length 6 with the given format and division, claiming one track.
inline Bytes mthd(int format, uint16_t division) {
    return {'M',
            'T',
            'h',
            'd',
            0,
            0,
            0,
            6,
            0,
            static_cast<unsigned char>(format),
            0,
            1,
            static_cast<unsigned char>(division >> 8),
            static_cast<unsigned char>(division & 0xFF)};
}

// An MTrk chunk around the given track data, with its true length unless one is given.
inline Bytes mtrk(const Bytes& data, long length = -1) {
    const uint32_t n =
        length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length);
    Bytes chunk{'M',
                'T',
                'r',
                'k',
                static_cast<unsigned char>(n >> 24),
                static_cast<unsigned char>(n >> 16),
                static_cast<unsigned char>(n >> 8),
                static_cast<unsigned char>(n)};
    return chunk + data;
}

// A format 0 file with division 0x01E0 around one track.
inline Bytes smf0(const Bytes& track) {
    return mthd(0, 0x01E0) + mtrk(track);
}

// The shortest variable-length quantity of v.
inline Bytes vlq(uint32_t v) {
    Bytes out{static_cast<unsigned char>(v & 0x7F)};
    while ((v >>= 7) != 0) {
        out.insert(out.begin(), static_cast<unsigned char>(0x80 | (v & 0x7F)));
    }
    return out;
}

// A meta or sysex event with a one- or two-byte length, as the measurement reads them.
inline Bytes long_event(Bytes head, size_t body, unsigned char fill = 0x41) {
    if (body < 0x80) {
        head.push_back(static_cast<unsigned char>(body));
    } else {
        head.push_back(static_cast<unsigned char>(0x80 | (body >> 7)));
        head.push_back(static_cast<unsigned char>(body & 0x7F));
    }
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

inline Bytes end_of_track() {
    return {0x00, 0xFF, 0x2F, 0x00};
}

inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The row as shown, trailing blanks removed.
inline std::string row_text(int y) {
    std::string row = platform::screen_row(y);
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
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
        char tmpl[] = "/tmp/smf98-convert-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        load_buffer_.assign(Buffer_size, 0);
        work_buffer_.assign(Buffer_size, 0);
        Buffer_top = load_buffer_.data();
        Buffer = Buffer_top;
        F_buff = work_buffer_.data();
        reset_globals();
        platform::dos_reset();
        platform::console_reset();
        platform::console_start_headless();
    }

    void TearDown() override {
        platform::console_stop();
        platform::console_reset();
        reset_globals();
        Buffer_top = Buffer = F_buff = nullptr;
        std::filesystem::current_path(old_dir_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void reset_globals() {
        Std_file = nullptr;
        Header = nullptr;
        Format = 0;
        Division = 0;
        Loaded_size = 0;
        Status = 0;
        for (int i = 0; i < 16; ++i) {
            Ch_top[i] = Ch_end[i] = Src_top[i] = Src_end[i] = nullptr;
        }
    }

    // Writes the bytes as a file of the test directory and loads it.
    void load(const Bytes& file, const std::string& name = "in.mid") {
        write_file(name, file);
        ASSERT_EQ(get_file(name.c_str()), 0);
    }

    // Loads the file and converts it without the console; returns the converted file.
    Bytes convert(const Bytes& file) {
        load(file);
        std::string error;
        EXPECT_EQ(convert_to_file("out.mid", &error), 0) << error;
        return read_file("out.mid");
    }

    // The directory's file names, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;

  private:
    std::filesystem::path old_dir_;
    Bytes load_buffer_;
    Bytes work_buffer_;
};
