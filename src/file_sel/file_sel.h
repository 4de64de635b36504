// File selector: a grid of matching files and sub-directories.
#pragma once

#include <array>
#include <vector>

constexpr int File_max = 80; // entries the grid shows at once: 20 rows of 4
using File_entry = std::array<char, 18>;
// Every entry of the last listing: name, NUL, ..., [17] directory flag.
extern std::vector<File_entry> File_name;

char* select_file(const char* name1, const char* name2);
int file_list(const char* name1, const char* name2);
int select(int max);
void put_file(int i, int mode);

// For tests: the selector's own state as at program start (the view at the first row).
void file_sel_reset();
