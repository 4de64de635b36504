// File selector: a grid of matching files and sub-directories.
#pragma once

#include <array>
#include <vector>

constexpr int File_max = 80; // entries the grid shows at once: 20 rows of 4
using File_entry = std::array<char, 18>;
// Every entry of the last listing: name, NUL, ..., [17] directory flag.
extern std::vector<File_entry> File_name;

// The entry under the highlight while select runs (for a status line), -1 otherwise.
extern int Highlighted;

char* select_file(const char* name1, const char* name2);
// select_file with the highlight first on the entry named start (a DOS name, as
// select_file returns it), when the listing has one; on the first entry as ever after a
// change of directory.
char* select_file_at(const char* name1, const char* name2, const char* start);
int file_list(const char* name1, const char* name2);
int select(int max);
// select with the highlight first on entry start.
int select_from(int max, int start);
void put_file(int i, int mode);

// For tests: the selector's own state as at program start (the view at the first row).
void file_sel_reset();
