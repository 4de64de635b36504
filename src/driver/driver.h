// Program driver: start-up, the two buffers, the interface, the select-load-convert cycle.
#pragma once

extern char* F_name; // the name last returned by the selector

// The smf98 program; returns its exit status.
int smf98_main(int argc, char** argv);
