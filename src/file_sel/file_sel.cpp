// The file selector: the files matching two patterns and the sub-directories of the
// current directory in a grid of four columns, a highlight moved by the cursor keys.
#include "file_sel/file_sel.h"

#include <cstring>

#include "platform/console/conio.h"
#include "platform/dos/dos.h"

char File_name[File_max][18];

namespace {

constexpr int Dir_flag = 17;
constexpr int Frame_color = 160; // cyan
constexpr int Cell_color = 224;  // white
constexpr int Grid_x = 10;
constexpr int Grid_y = 3;
constexpr int Cell_width = 16;
constexpr int Columns = 4;

// The frame lines in Shift-JIS: corner, 31 horizontal bars, corner.
constexpr char Top_line[] = "\x84\xAC"
                            "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                            "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                            "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                            "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                            "\x84\xAD";
constexpr char Bottom_line[] = "\x84\xAF"
                               "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                               "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                               "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                               "\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA\x84\xAA"
                               "\x84\xAE";
static_assert(sizeof(Top_line) == 2 * 33 + 1 && sizeof(Bottom_line) == 2 * 33 + 1);

// Adds every entry of one directory search to the table from index i on; with only_dirs
// just the plain directories (attribute exactly 0x10). Returns the new count.
int list_pass(const char* pattern, int attrib, bool only_dirs, int i) {
    platform::ffblk fb;
    int found = platform::findfirst(pattern, &fb, attrib);
    while (found == 0 && i < File_max) {
        if (!only_dirs || fb.ff_attrib == platform::FA_DIREC) {
            // ff_name holds at most 12 characters and the NUL; a name without its NUL is
            // cut there rather than read past.
            const void* nul = std::memchr(fb.ff_name, '\0', sizeof fb.ff_name - 1);
            const size_t n =
                nul ? static_cast<const char*>(nul) - fb.ff_name : sizeof fb.ff_name - 1;
            std::memcpy(File_name[i], fb.ff_name, n);
            File_name[i][n] = '\0';
            File_name[i][Dir_flag] = only_dirs ? 1 : 0;
            ++i;
        }
        if (i < File_max) {
            found = platform::findnext(&fb);
        }
    }
    return i;
}

// Moves the highlight from i to to.
int move_to(int i, int to) {
    put_file(i, -2);
    put_file(to, 1);
    return to;
}

} // namespace

int file_list(const char* name1, const char* name2) {
    int i = list_pass(name1, 0, false, 0);
    if (i == File_max) {
        return i;
    }
    i = list_pass(name2, 0, false, i);
    if (i == File_max) {
        return i;
    }
    return list_pass("*.*", platform::FA_DIREC, true, i);
}

void put_file(int i, int mode) {
    platform::textcolor(Cell_color);
    platform::textreverse(mode == 1 ? 4 : 0);
    platform::gotoxy(Grid_x + Cell_width * (i % Columns), Grid_y + i / Columns);
    platform::cprintf("%16s", File_name[i]);
}

int select(int max) {
    platform::textreverse(0);
    platform::textcolor(Frame_color);
    platform::gotoxy(Grid_x, 2);
    platform::cprintf("%s", Top_line);
    for (int i = 0; i < max; ++i) {
        put_file(i, -2);
    }
    platform::textcolor(Frame_color);
    platform::gotoxy(Grid_x, max / Columns + 4);
    platform::cprintf("%s", Bottom_line);
    // An empty table has no cell 0: nothing is highlighted and RETURN chooses nothing.
    if (max > 0) {
        put_file(0, 1);
    }

    int i = 0;
    int key = 0;
    while (key != platform::key_return) {
        key = platform::getch();
        switch (key) {
        case platform::key_left:
            if (i > 0) {
                i = move_to(i, i - 1);
            }
            break;
        case platform::key_right:
            if (i < max - 1) {
                i = move_to(i, i + 1);
            }
            break;
        case platform::key_up:
            if (i - Columns >= 0) {
                i = move_to(i, i - Columns);
            }
            break;
        case platform::key_down:
            if (i + Columns < max) {
                i = move_to(i, i + Columns);
            }
            break;
        case platform::key_esc:
        case 'q':
            i = -1;
            key = platform::key_return;
            break;
        case platform::key_return:
            if (max == 0) {
                key = 0;
            }
            break;
        default:
            break;
        }
    }
    return i;
}

char* select_file(const char* name1, const char* name2) {
    int max = file_list(name1, name2);
    for (;;) {
        const int i = select(max);
        if (i == -1) {
            return nullptr;
        }
        if (File_name[i][Dir_flag] != 1) {
            return File_name[i];
        }
        platform::clrscr();
        platform::chdir(File_name[i]);
        max = file_list(name1, name2);
    }
}
