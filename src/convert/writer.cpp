// The converted file: the loaded file's prefix, a format 1 header chunk declaring
// sixteen tracks with the loaded division, and the sixteen track chunks in channel order.
#include <cstddef>
#include <cstring>
#include <string>

#include "cli/messages.h"
#include "convert/convert.h"
#include "platform/dos/dos.h"
#include "smf/smf.h"

void write_MThd(platform::Stream* fp) {
    static constexpr unsigned char Template[12] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 16};
    unsigned char header[14];
    std::memcpy(header, Template, sizeof Template);
    // The division goes back high byte first, as the loaded file had it.
    header[12] = static_cast<unsigned char>(static_cast<uint16_t>(Division) >> 8);
    header[13] = static_cast<unsigned char>(Division & 0xFF);
    platform::fwrite(header, 1, sizeof header, fp);
}

void save_data(platform::Stream* fp, const unsigned char* ptr, uint32_t width) {
    static constexpr unsigned char Template[4] = {'M', 'T', 'r', 'k'};
    unsigned char header[8];
    std::memcpy(header, Template, sizeof Template);
    // smf98's tracks end within 65,535 bytes: the upper half of the length is 00 00.
    header[4] = static_cast<unsigned char>(width >> 24);
    header[5] = static_cast<unsigned char>(width >> 16 & 0xFF);
    header[6] = static_cast<unsigned char>(width >> 8 & 0xFF);
    header[7] = static_cast<unsigned char>(width & 0xFF);
    platform::fwrite(header, 1, sizeof header, fp);
    platform::fwrite(ptr, 1, width, fp);
}

int write_converted(const Split* s, const char* name, std::string* error) {
    if (name == nullptr || name[0] == '\0') {
        *error = "no file name: nothing written";
        return -1;
    }
    platform::Stream* fp = platform::fopen(name, "wb");
    if (fp == nullptr) {
        *error = cli::write_failure(name, platform::dos_error());
        return -1;
    }
    return write_converted_to(s, fp, name, error);
}

int write_converted_to(const Split* s, platform::Stream* fp, const char* name, std::string* error) {
    const size_t prefix = static_cast<size_t>(Header - Buffer_top);
    if (platform::fwrite(Buffer_top, 1, prefix, fp) != prefix) {
        *error = cli::write_failure(name, platform::dos_error());
        platform::fdiscard(fp);
        return -1;
    }
    write_MThd(fp);
    for (const bk& t : s->data) {
        save_data(fp, t.dptr, t.width);
    }
    // The stream remembers a failed write; the close then reports it and leaves any
    // existing file of that name as it was.
    if (platform::fclose(fp) != 0) {
        *error = cli::write_failure(name, platform::dos_error());
        return -1;
    }
    return 0;
}
