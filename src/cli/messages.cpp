/*
 * Turns failures of loading, converting, writing and option parsing into phrases, and prints them
 * on standard error. The phrase builders only return strings; report() does the escaping, so
 * callers pass raw names and reasons. The search for a cut event walks the song's tracks again and
 * hands its result to the message builder. The option functions rely on getopt's globals optind
 * and optopt, so a refusal has to be worded before the next option is read.
 */
#include "cli/messages.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>

#include "platform/text/shown.h"
#include "smf/format.h"

namespace cli {

std::string load_failure(Load_error error, const std::string& reason) {
    if (error == Load_error::cant_open) return "can't read: " + reason;
    return reason;
}

std::string load_failure() {
    return load_failure(loaded_song().failure, loaded_song().reason);
}

std::string memory_failure() {
    return "not enough memory to convert it: nothing written";
}

std::string write_failure(const std::string& name, const std::string& reason) {
    return "can't write " + name + ": " + reason;
}

// Walks each track until Track_walk stops, then asks whether it stopped at an event too long for
// the track. The first such track ends the search; if there is none, cut.track keeps its default
// 0.
Cut_event find_cut_event(const std::vector<Song_track>& tracks, size_t used) {
    Cut_event cut;
    for (size_t i = 0; i < used && i < tracks.size(); ++i) {
        const Song_track& t = tracks[i];
        if (t.missing > 0) continue; // a track the file cuts short is said otherwise
        Track_walk walk(t.top, t.end);
        Walk_event ev{};
        while (walk.next(&ev)) {
        }
        if (walk.cut_off()) {
            // Tracks are numbered from 1 but byte offsets from 0: in a 100-byte third track with
            // the bad event at offset 96, track is 3, at is 96 and left is 4.
            cut.track = static_cast<int>(i + 1);
            cut.at = static_cast<uint64_t>(walk.position() - t.top);
            cut.left = static_cast<uint64_t>(t.end - walk.position());
            break;
        }
    }
    return cut;
}

std::string cut_event_message(const Cut_event& cut, const char* done) {
    return "track " + std::to_string(cut.track) + ": the event at byte " + std::to_string(cut.at) +
           " runs past the end of the track, its last " + std::to_string(cut.left) +
           (cut.left == 1 ? " byte" : " bytes") + " not " + done;
}

Cut_event song_cut_event(const Song& song) {
    // The min keeps a format 0 song without tracks at 0 rather than 1.
    const size_t used =
        song.format == 0 ? std::min<size_t>(1, song.tracks.size()) : song.tracks.size();
    return find_cut_event(song.tracks, used);
}

std::string cut_event_line(const Song& song, const char* done) {
    const Cut_event cut = song_cut_event(song);
    return cut.track == 0 ? std::string() : cut_event_message(cut, done);
}

void report(const char* program, const std::string& subject, const std::string& text) {
    std::fprintf(stderr, "%s: %s: %s\n", program, platform::shown(subject).c_str(),
                 platform::shown(text).c_str());
}

void report(const char* program, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program, platform::shown(text).c_str());
}

int next_option(int argc, char** argv, const char* shorts, const option* longs, bool first) {
    if (first) {
        // Zero, unlike 1, also makes GNU getopt reset its hidden place within a group of short
        // options.
        optind = 0; // a fresh scan (GNU getopt)
        opterr = 0;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    return ::getopt_long(argc, argv, shorts, longs, nullptr);
}

std::string refused_option(char* const* argv) {
    // getopt_long leaves optopt at 0 for an unknown or ambiguous long option, and sets it to the
    // option's value when an argument is wrongly given or missing. Values from Long_only up
    // therefore go on to the argv lookup.
    if (optopt != 0 && optopt < Long_only) return std::string("-") + static_cast<char>(optopt);
    // A long option: getopt_long has stepped past its argument, unless a missing value
    // made it step past nothing more.
    const std::string given = optind > 0 ? argv[optind - 1] : "";
    // "--serial=3" becomes "--serial"; without an equals sign find() gives npos and the whole word
    // stays.
    return given.substr(0, given.find('='));
}

std::string refusal(char* const* argv, const option* longs) {
    const std::string name = refused_option(argv);
    if (name.rfind("--", 0) != 0) return "unknown option " + name;
    const std::string given = name.substr(2);
    std::string matches;
    int count = 0;
    for (const option* o = longs; o->name != nullptr; ++o) {
        // An exact name is known to getopt, so only an unwanted value can have caused the refusal.
        // It returns at once, even if longer names share the prefix.
        if (given == o->name) return name + " takes no value";
        // Collects the names that begin with what was typed, as getopt_long accepts abbreviations:
        // "--se=1" matching only "serial" leaves count at 1 and is reported under the full name.
        if (std::string(o->name).rfind(given, 0) == 0) {
            matches += (count++ == 0 ? "--" : ", --") + std::string(o->name);
        }
    }
    if (count > 1) return name + " is ambiguous (" + matches + ")";
    // One that matches is the option given with a value it does not take.
    if (count == 1) return matches + " takes no value";
    return "unknown option " + name;
}

int usage_error(const char* program, const std::string& text) {
    report(program, text);
    std::fprintf(stderr, "Try '%s --help'.\n", program);
    return 2;
}

} // namespace cli
