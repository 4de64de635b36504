// The file selector: the files matching two patterns and the sub-directories of the
// current directory in a grid of four columns, a highlight moved by the cursor keys.
#include "file_sel/file_sel.h"

#include <cstring>

#include "platform/console/conio.h"
#include "platform/dos/dos.h"

std::vector<File_entry> File_name;
int Highlighted = -1;

namespace {

constexpr int Dir_flag = 17;
constexpr int Frame_color = 160; // cyan
constexpr int Cell_color = 224;  // white
constexpr int Grid_x = 10;
constexpr int Grid_y = 3;
constexpr int Cell_width = 16;
constexpr int Columns = 4;
constexpr int Rows_shown = File_max / Columns;
constexpr int Bottom_y = Grid_y + Rows_shown + 1; // the bottom line of a full grid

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
// In the middle of a frame line when entries lie beyond it: a triangle pointing their way.
constexpr char Mark_above[] = "\x81\xA3";
constexpr char Mark_below[] = "\x81\xA5";
constexpr int Mark_offset = 2 * 16; // bytes and columns from the line's start

// The selector's own state beside the system's File_name. Top_row: the first row of
// entries in view; it moves only when there are more than File_max entries, so a smaller
// listing is drawn as it always was.
struct Selector_state {
    int Top_row = 0;
};
Selector_state View;

int rows_of(int max) {
    return (max + Columns - 1) / Columns;
}

// Adds every entry of one directory search to the table; with only_dirs just the plain
// directories (attribute exactly 0x10).
void list_pass(const char* pattern, int attrib, bool only_dirs) {
    platform::ffblk fb;
    for (int found = platform::findfirst(pattern, &fb, attrib); found == 0;
         found = platform::findnext(&fb)) {
        if (only_dirs && fb.ff_attrib != platform::FA_DIREC) continue;
        // ff_name holds at most 12 characters and the NUL; a name without its NUL is cut
        // there rather than read past.
        const void* nul = std::memchr(fb.ff_name, '\0', sizeof fb.ff_name - 1);
        const size_t n = nul ? static_cast<const char*>(nul) - fb.ff_name : sizeof fb.ff_name - 1;
        File_entry& e = File_name.emplace_back();
        std::memcpy(e.data(), fb.ff_name, n);
        e[n] = '\0';
        e[Dir_flag] = only_dirs ? 1 : 0;
    }
}

// One frame line, with its mark when entries lie beyond it.
void frame_line(int y, const char* line, const char* mark) {
    platform::textreverse(0);
    platform::textcolor(Frame_color);
    platform::gotoxy(Grid_x, y);
    if (mark == nullptr) {
        platform::cprintf("%s", line);
    } else {
        platform::cprintf("%.*s%s%s", Mark_offset, line, mark, line + Mark_offset + 2);
    }
}

// Draws the rows in view from View.Top_row on, the frame lines with their marks, and the
// highlight on i. Only for a listing of more than File_max entries.
void show_rows(int max, int i) {
    const int rows = rows_of(max);
    frame_line(Grid_y - 1, Top_line, View.Top_row > 0 ? Mark_above : nullptr);
    for (int k = View.Top_row * Columns; k < (View.Top_row + Rows_shown) * Columns; ++k) {
        if (k < max) {
            put_file(k, -2);
        } else {
            platform::gotoxy(Grid_x + Cell_width * (k % Columns),
                             Grid_y + k / Columns - View.Top_row);
            platform::cprintf("%16s", "");
        }
    }
    frame_line(Bottom_y, Bottom_line, View.Top_row + Rows_shown < rows ? Mark_below : nullptr);
    put_file(i, 1);
}

// Moves the highlight from i to entry to, and the rows in view by page rows first; the
// view then follows the highlight by as little as it must.
int move_to(int i, int to, int max, int page = 0) {
    const int rows = rows_of(max);
    int top = View.Top_row + page;
    const int row = to / Columns;
    if (row < top) top = row;
    if (row >= top + Rows_shown) top = row - Rows_shown + 1;
    if (top > rows - Rows_shown) top = rows - Rows_shown;
    if (top < 0) top = 0;
    if (top != View.Top_row) {
        View.Top_row = top;
        show_rows(max, to);
        return to;
    }
    put_file(i, -2);
    put_file(to, 1);
    return to;
}

} // namespace

int file_list(const char* name1, const char* name2) {
    File_name.clear();
    list_pass(name1, 0, false);
    list_pass(name2, 0, false);
    list_pass("*.*", platform::FA_DIREC, true);
    return static_cast<int>(File_name.size());
}

void put_file(int i, int mode) {
    const int row = i / Columns - View.Top_row;
    if (row < 0 || row >= Rows_shown) return; // out of view
    platform::textcolor(Cell_color);
    platform::textreverse(mode == 1 ? 4 : 0);
    const int x = Grid_x + Cell_width * (i % Columns);
    platform::gotoxy(x, Grid_y + row);
    platform::cprintf("%16s", File_name[i].data());
    // A terminal that cuts the screen's first rows or last columns off still shows the
    // highlight.
    if (mode == 1) platform::console_keep_row_shown(Grid_y + row, x, x + 15);
}

int select(int max) {
    return select_from(max, 0);
}

int select_from(int max, int start) {
    View.Top_row = 0;
    platform::textreverse(0);
    platform::textcolor(Frame_color);
    platform::gotoxy(Grid_x, 2);
    platform::cprintf("%s", Top_line);
    for (int i = 0; i < max && i < File_max; ++i) {
        put_file(i, -2);
    }
    if (max > File_max) {
        frame_line(Bottom_y, Bottom_line, Mark_below);
    } else {
        platform::textcolor(Frame_color);
        platform::gotoxy(Grid_x, max / Columns + 4);
        platform::cprintf("%s", Bottom_line);
    }
    // An empty table has no cell 0: nothing is highlighted and RETURN chooses nothing.
    if (max > 0) {
        put_file(0, 1);
    }

    int i = 0;
    if (start > 0 && start < max) i = move_to(0, start, max);
    int key = 0;
    while (key != platform::key_return) {
        Highlighted = max > 0 ? i : -1;
        key = platform::getch();
        switch (key) {
        case platform::key_left:
            if (i > 0) {
                i = move_to(i, i - 1, max);
            }
            break;
        case platform::key_right:
            if (i < max - 1) {
                i = move_to(i, i + 1, max);
            }
            break;
        case platform::key_up:
            if (i - Columns >= 0) {
                i = move_to(i, i - Columns, max);
            }
            break;
        case platform::key_down:
            if (i + Columns < max) {
                i = move_to(i, i + Columns, max);
            }
            break;
        case platform::key_page_up:
            if (i > 0) {
                i = move_to(i, i >= File_max ? i - File_max : 0, max, -Rows_shown);
            }
            break;
        case platform::key_page_down:
            if (i < max - 1) {
                i = move_to(i, i + File_max < max ? i + File_max : max - 1, max, Rows_shown);
            }
            break;
        case platform::key_home:
            if (i > 0) {
                i = move_to(i, 0, max);
            }
            break;
        case platform::key_end:
            if (i < max - 1) {
                i = move_to(i, max - 1, max);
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
    Highlighted = -1;
    platform::console_keep_row_shown(0);
    return i;
}

char* select_file(const char* name1, const char* name2) {
    return select_file_at(name1, name2, nullptr);
}

char* select_file_at(const char* name1, const char* name2, const char* start) {
    int max = file_list(name1, name2);
    int from = 0;
    for (int k = 0; start != nullptr && k < max; ++k) {
        if (File_name[k][Dir_flag] == 0 && std::strcmp(File_name[k].data(), start) == 0) {
            from = k;
            break;
        }
    }
    for (;;) {
        const int i = select_from(max, from);
        from = 0;
        if (i == -1) {
            return nullptr;
        }
        if (File_name[i][Dir_flag] != 1) {
            return File_name[i].data();
        }
        platform::clrscr();
        platform::chdir(File_name[i].data());
        max = file_list(name1, name2);
    }
}

void file_sel_reset() {
    View = Selector_state{};
}
