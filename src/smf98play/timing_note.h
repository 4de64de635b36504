// How the timer thread that plays the music is scheduled, in the words smf98play shows on
// its first screen and in --help.
#pragma once

#include <string>

// "SCHED_FIFO" or "normal scheduling": the running timer thread's scheduling.
std::string timing_status();
// The lines of --help that tell which scheduling a start now would get, and how to be
// granted real-time priority when it is not.
std::string timing_help();
