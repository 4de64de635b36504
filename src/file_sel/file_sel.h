// File selector: a grid of matching files and sub-directories.
#pragma once

constexpr int File_max = 80;
extern char File_name[File_max][18]; // name, NUL, ..., [17] directory flag

char* select_file(const char* name1, const char* name2);
int file_list(const char* name1, const char* name2);
int select(int max);
void put_file(int i, int mode);
