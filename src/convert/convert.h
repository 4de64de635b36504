// Channel split of a format 0 file and the converted file writer.
#pragma once

#include <cstdint>

#include "platform/dos.h"

// Converts the loaded file on the console: format test, name prompt, split, writing,
// closing message.
void format_convert();
void write_MThd(platform::Stream* fp);
void save_data(platform::Stream* fp, const unsigned char* ptr, uint16_t width);
