// The WAV of a song played in real time (smf98play --no-screen -o wav:FILE) against the one
// --render writes on the virtual clock: the sink places every message by its stamp, so the
// two hold the same samples, whatever the dispatcher's wake-ups did to the hand-over.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sinks/midi_sink.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Bytes;

const std::string program = SMF98_BINARY_DIR "/smf98play";

// The song: drum clicks at uneven ticks (so that they fall at every place within the
// synthesizer's blocks), an organ chord under them bent every other tick, and a tempo
// change halfway. About two seconds at division 96.
Bytes click_song() {
    using testsupport::append;
    using testsupport::vlq;
    Bytes t{0x00, 0xC0, 0x10, 0x00, 0x90, 0x3C, 0x50, 0x00, 0x90, 0x43, 0x50};
    const uint32_t gaps[] = {13, 21, 8, 17, 11, 26, 9, 15, 19, 7, 23, 12};
    int bend = 0x2000;
    for (int i = 0; i < 24; ++i) {
        if (i == 12) append(t, {0x00, 0xFF, 0x51, 0x03, 0x06, 0xAA, 0xAA}); // 437,930 us
        const uint32_t gap = gaps[i % 12];
        append(t, {0x00, 0x99, 0x25, 0x64});
        for (uint32_t at = 0; at + 2 <= gap; at += 2) {
            bend = (bend + 0x0333) & 0x3FFF;
            append(t, vlq(2));
            append(t, {0xE0, static_cast<uint8_t>(bend & 0x7F), static_cast<uint8_t>(bend >> 7)});
        }
        append(t, vlq(gap % 2));
        append(t, {0x89, 0x25, 0x00});
    }
    append(t, {0x00, 0x80, 0x3C, 0x00, 0x00, 0x80, 0x43, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    return testsupport::smf0(t, 96);
}

// The frames of a 16-bit stereo WAV with the plain 44-byte header, each frame's two samples
// as one value; empty when the file is no such WAV.
std::vector<uint32_t> wav_frames(const std::string& path) {
    const Bytes b = testsupport::read_bytes(path);
    std::vector<uint32_t> frames;
    if (b.size() < 44 || std::string(b.begin(), b.begin() + 4) != "RIFF" || (b.size() - 44) % 4)
        return frames;
    for (size_t at = 44; at + 4 <= b.size(); at += 4)
        frames.push_back(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                         uint32_t(b[at + 3]) << 24);
    return frames;
}

int run(const std::string& command) {
    const int raw = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// "" when the two hold the same samples, frame for frame, and either one only silence after
// the other ends (each ends once its release has died away, and the two decide that at
// different times: the render at the song's end, the play at closing); else how they differ.
std::string unlike(const std::vector<uint32_t>& r, const std::vector<uint32_t>& p) {
    if (r.size() <= 44'100 || p.size() <= 44'100) return "a second or less of sound";
    const size_t both = std::min(r.size(), p.size());
    size_t differ = 0;
    size_t first = both;
    for (size_t i = 0; i < both; ++i) {
        if (r[i] == p[i]) continue;
        if (differ++ == 0) first = i;
    }
    const std::vector<uint32_t>& longer = r.size() > p.size() ? r : p;
    size_t sounding_after = 0;
    for (size_t i = both; i < longer.size(); ++i)
        sounding_after += longer[i] != 0;
    if (differ == 0 && sounding_after == 0) return "";
    return std::to_string(differ) + " frames differ, the first at " + std::to_string(first) + "; " +
           std::to_string(sounding_after) + " sound after the shorter ends";
}

TEST(WavRealTimeE2e, ASongPlayedInRealTimeIntoAWavHoldsTheRendersSamples) {
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "smf98play was not built";
    if (platform::midi_sink_find_soundfont().empty())
        GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
    testsupport::TempDir dir("smf98-wav-real-time");
    const std::string song = dir.file("click.mid");
    testsupport::write_bytes(song, click_song());
    for (const char* timer : {"exact", "pc98"}) {
        SCOPED_TRACE(std::string("--timer ") + timer);
        // Given the song rendered
        const std::string options = program + " --timer " + timer + " ";
        const std::string rendered = dir.file(std::string("rendered-") + timer + ".wav");
        ASSERT_EQ(run(options + "--render wav:" + rendered + " " + song), 0);
        const std::vector<uint32_t> r = wav_frames(rendered);

        // When it is played in real time into a WAV: up to three times, as a host can
        // still move a play's sound: a byte handed to the sink later than its delay (100 ms)
        // is applied after its frame was rendered, and a dispatcher not run for over a
        // second goes on from then. Neither is the program's time (every period of the
        // song is raised with its own deadline, however late the foreground or the thread)
        std::string said;
        bool alike = false;
        for (int attempt = 0; attempt < 3 && !alike; ++attempt) {
            const std::string played = dir.file(std::string("played-") + timer + ".wav");
            ASSERT_EQ(run(options + "--no-screen -q -o wav:" + played + " " + song), 0);
            const std::string why = unlike(r, wav_frames(played));
            alike = why.empty();
            said += (said.empty() ? "" : "; ") + why;
        }

        // Then a play holds the render's samples
        EXPECT_TRUE(alike) << said;
    }
}

} // namespace
