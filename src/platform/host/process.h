// The program's process: termination signals, cleanup hooks and the terminal's safety net.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT only set a flag. getch, kbhit and gets see it
// (they wait in short slices), run the cleanup hooks, restore the terminal and end the
// program with status 128 + signal. A second such signal, or one that arrives while no
// console reads the keyboard, ends the program at once (terminal restored, default
// action). SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL restore the terminal in the
// handler itself and then take their default action.
#pragma once

namespace platform {

// Installs the handlers above; programs call it before the screen starts. Also arranges
// that the hooks run and the terminal is restored at exit(). Safe to call more than once.
void install_signal_handlers();
// Cleanup hooks ("stop playback, close the sink"), run in reverse order of registration,
// each at most once: on exit() and on a termination signal. At most 16; a full table or a
// hook already registered is ignored.
void at_shutdown(void (*hook)());
// Suspension (SIGTSTP, Ctrl-Z): while a console polls, suspend runs in the foreground,
// the terminal is restored and the process stops; after SIGCONT the terminal is taken
// back, the screen drawn again, and resume runs. While nobody polls, the process stops at
// once. Null: nothing to run. One pair; a second call replaces it.
void at_suspend(void (*suspend)(), void (*resume)());
// Asks for the shutdown as the signal sig would (used when the terminal is lost).
void request_shutdown(int sig);
// Runs the hooks still registered, newest first; each only once.
void run_shutdown_hooks();
// Runs the hooks, restores the terminal and ends the process with 128 + the signal.
[[noreturn]] void shutdown_now();
// When a shutdown was requested: shutdown_now(). The console's input calls this.
void poll_shutdown();
// When a suspension was asked for: runs it (see at_suspend) and returns after the
// process was continued. The console's input calls this.
void poll_suspend();
// The console's handling of the terminal: stop runs after the hooks at exit() and at a
// shutdown, suspend and resume around a suspension. The console registers them as it
// starts. Null: none.
void process_set_console(void (*stop)(), void (*suspend)(), void (*resume)());
// Whether someone polls: while no console reads the keyboard, a termination signal
// ends the program at once instead of waiting to be seen.
void process_set_polling(bool on);

// The terminal's safety net, used by the console. terminal_save keeps the settings of the
// terminal on fd; terminal_set_reset_sequence keeps the bytes that put the terminal back
// (reset attributes, show the cursor, leave the alternate screen) and the fd they go to.
// terminal_restore_now writes them and puts the settings back; it uses only
// async-signal-safe calls. terminal_forget drops both once the console has restored the
// terminal itself.
void terminal_save(int fd);
void terminal_set_reset_sequence(int fd, const char* bytes);
void terminal_restore_now();
void terminal_restore_settings(); // only the saved settings, no bytes
void terminal_forget();

// True once a termination signal has arrived (or request_shutdown was called).
bool shutdown_requested();
int shutdown_signal(); // the signal that asked, 0 for none

// ---- For tests ----

// Forgets the hooks and any request, and puts back the signal dispositions found by
// install_signal_handlers.
void process_reset();

} // namespace platform
