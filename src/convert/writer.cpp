// The converted file: the loaded file's prefix, a format 1 header chunk declaring
// sixteen tracks with the loaded division, and the sixteen track chunks in channel order.
#include <cstddef>
#include <cstring>
#include <string>

#include "cli/messages.h"
#include "convert/convert.h"
#include "platform/dos/dos.h"
#include "smf/smf.h"

void write_header_chunk(platform::Stream* fp, int format, int tracks) {
    unsigned char header[14] = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    put_be(header + 8, static_cast<uint32_t>(format), 2);
    put_be(header + 10, static_cast<uint32_t>(tracks), 2);
    // The division goes back high byte first, as the loaded file had it.
    put_be(header + 12, static_cast<uint16_t>(Division), 2);
    platform::fwrite(header, 1, sizeof header, fp);
}

void write_MThd(platform::Stream* fp) {
    write_header_chunk(fp, 1, 16);
}

void save_data(platform::Stream* fp, const unsigned char* ptr, uint32_t width) {
    unsigned char header[8] = {'M', 'T', 'r', 'k'};
    // smf98's tracks end within 65,535 bytes: the upper half of the length is 00 00.
    put_be(header + 4, width, 4);
    platform::fwrite(header, 1, sizeof header, fp);
    platform::fwrite(ptr, 1, width, fp);
}

int write_track_chunks_to(platform::Stream* fp, const char* name, const unsigned char* prefix,
                          size_t prefix_size, int format, const Track_chunk* chunks, size_t count,
                          std::string* error) {
    if (platform::fwrite(prefix, 1, prefix_size, fp) != prefix_size) {
        *error = cli::write_failure(name, platform::dos_error());
        platform::fdiscard(fp);
        return -1;
    }
    write_header_chunk(fp, format, static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
        save_data(fp, chunks[i].data, static_cast<uint32_t>(chunks[i].size));
    }
    // The stream remembers a failed write; the close then reports it and leaves any
    // existing file of that name as it was.
    if (platform::fclose(fp) != 0) {
        *error = cli::write_failure(name, platform::dos_error());
        return -1;
    }
    return 0;
}

platform::Stream* open_converted(const char* name, std::string* error) {
    platform::Stream* fp = platform::fopen(name, "wb");
    if (fp == nullptr) *error = cli::write_failure(name, platform::dos_error());
    return fp;
}

int write_converted(const Split* s, const char* name, std::string* error) {
    if (name == nullptr || name[0] == '\0') {
        *error = "no file name: nothing written";
        return -1;
    }
    platform::Stream* fp = open_converted(name, error);
    return fp == nullptr ? -1 : write_converted_to(s, fp, name, error);
}

int write_converted_to(const Split* s, platform::Stream* fp, const char* name, std::string* error) {
    Track_chunk chunks[16];
    for (int k = 0; k < 16; ++k) {
        chunks[k] = {s->data[k].dptr, s->data[k].width};
    }
    return write_track_chunks_to(fp, name, Buffer_top, static_cast<size_t>(Header - Buffer_top), 1,
                                 chunks, 16, error);
}
