/*
 * Turns the timer thread's scheduling into text, from the dispatcher's own state for the status
 * and from a fresh probe for the help.
 */
#include "smf98play/timing_note.h"

#include "platform/machine/dispatcher.h"
#include "platform/machine/scheduling.h"

std::string timing_status() {
    return platform::scheduling_name(platform::dispatcher_realtime());
}

std::string timing_help() {
    if (platform::scheduling_probe_fifo())
        return "\nTiming: the player's timer thread runs under SCHED_FIFO (real-time priority).\n";
    // Reached only when the probe reports false, so this text adds what real-time priority
    // requires.
    return "\nTiming: the player's timer thread runs under normal scheduling: real-time priority\n"
           "(SCHED_FIFO) needs RLIMIT_RTPRIO above 0, as members of the audio group usually\n"
           "have (see the README).\n";
}
