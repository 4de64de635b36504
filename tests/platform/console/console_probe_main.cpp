// console_probe: a small program on the terminal presenter for the console's end-to-end
// tests. It draws a cyan frame and some text, shows the code of every key, and on
// request types a line, polls kbhit, crashes or aborts, in the foreground or in a timer
// interrupt on the dispatcher's thread.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console/conio.h"
#include "platform/host/process.h"
#include "platform/machine/cpu.h"
#include "platform/machine/pic8259.h"
#include "platform/machine/pit8253.h"

namespace {

const char* hook_file = nullptr;

void note(const char* text) {
    if (hook_file == nullptr) return;
    const int fd = open(hook_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, text, std::strlen(text)) < 0) {
    }
    close(fd);
}

void first_hook() {
    note("first\n");
}
void second_hook() {
    note("second\n");
}

void draw() {
    platform::textcolor(0xA0);
    platform::gotoxy(1, 1);
    platform::cprintf("\x84\xac\x84\xaa\x84\xaa\x84\xad");
    platform::gotoxy(1, 2);
    platform::cprintf("\x84\xaf\x84\xaa\x84\xaa\x84\xae");
    platform::gotoxy(1, 3);
    platform::cprintf("CYAN");
    platform::printf("WHITE");
    platform::gotoxy(1, 4);
    platform::printf("probe ready");
}

// Timer routines that fault on the dispatcher's thread, as a fault in the tick handler or
// a sink would.
// A store to an unmapped page: not null, so that the undefined-behaviour sanitizer does not
// report it first, and a real fault of the processor.
void write_to_unmapped_page() {
    volatile int* volatile p = reinterpret_cast<int*>(uintptr_t{16});
    *p = 1;
}
void abort_in_interrupt() {
    std::abort();
}
void raise_fpe_in_interrupt() {
    std::raise(SIGFPE);
}

// Starts the timer at the system's rate with routine on its vector.
void fault_in_timer_interrupt(platform::InterruptRoutine routine) {
    platform::pic_init();
    platform::dos_setvect(platform::pic_timer_vector, routine);
    platform::pit_init();
}

} // namespace

int main() {
    hook_file = std::getenv("PROBE_HOOK_FILE");
    platform::install_signal_handlers();
    platform::at_shutdown(first_hook);
    platform::at_shutdown(second_hook);
    // PROBE_ANY_SIZE: the layout of any terminal size, with a marker "rNN" at column 50 of
    // every row, so that a test sees which rows show where.
    const bool any_size = std::getenv("PROBE_ANY_SIZE") != nullptr;
    platform::console_set_any_size(any_size);
    if (platform::console_start_terminal() != 0) {
        std::fprintf(stderr, "console_probe: %s\n", platform::console_error().c_str());
        return 1;
    }
    platform::console_set_status("probe status line");
    draw();
    if (any_size) {
        for (int y = 1; y <= platform::screen_rows; ++y) {
            platform::gotoxy(50, y);
            platform::printf("r%02d", y);
        }
    }
    char line[8];
    for (;;) {
        const int key = platform::getch();
        platform::gotoxy(1, 5);
        platform::printf("key=%02x  ", key);
        if (key == 'q') break;
        if (key == 'S') std::raise(SIGSEGV);
        if (key == 'A') std::abort();
        if (key == 'D') fault_in_timer_interrupt(write_to_unmapped_page);
        if (key == 'E') fault_in_timer_interrupt(abort_in_interrupt);
        if (key == 'F') fault_in_timer_interrupt(raise_fpe_in_interrupt);
        if (key == 'g') {
            platform::gotoxy(1, 6);
            platform::printf("line? ");
            platform::gets(line, sizeof line);
            platform::gotoxy(1, 7);
            platform::printf("line=[%s]", line);
        }
        if (key == 'b') {
            platform::gotoxy(1, 8);
            platform::printf("busy");
            while (platform::kbhit() == 0) {
            }
            platform::printf(" done");
        }
        if (key == 'N') platform::console_set_status("a note above it\nprobe status line");
        if (key == 'M') {
            platform::gotoxy(1, 1);
            platform::printf("message on row 1");
        }
        if (key == 'G') { // a line typed on row 1
            platform::gotoxy(1, 1);
            platform::printf("name? ");
            platform::gets(line, sizeof line);
            platform::gotoxy(1, 7);
            platform::printf("line=[%s]", line);
        }
        if (key == 'n') {
            platform::gotoxy(1, 9);
            platform::printf("name=%s|", "A\x1b[31mB\x07");
        }
    }
    platform::console_stop();
    return 0;
}
