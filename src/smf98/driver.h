// Program driver: start-up, the two buffers, the interface, the select-load-convert cycle.
#pragma once

#include "platform/console/conio.h"

extern char* F_name; // the name last returned by the selector

// The smf98 program; returns its exit status.
int smf98_main(int argc, char** argv);
// The same on the given presenter (tests run it headless, on a key script).
int smf98_run(int argc, char** argv, platform::Presenter presenter);
// Select, load and convert until the selector is left with ESC or q.
void smf98_cycle();
