// smf98play end to end on the built-in synthesizer, chosen by default: the real program on
// a real terminal in tmux, its audio on ALSA's null device (a test HOME's .asoundrc), so
// the whole way to an audio output runs on a machine without a sound card.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sinks/midi_sink.h"
#include "support/midiout_files.h"
#include "support/test_audio.h"
#include "support/tmux.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestAudio;
using testsupport::TestAudioOutput;
using tmux_test::Options;
using tmux_test::Session;

const std::string program = SMF98_BINARY_DIR "/smf98play";

// Four organ notes of 480 ticks, half a second each at the default tempo.
Bytes organ_tune() {
    Bytes track{0x00, 0xC0, 0x10};
    // Byte by byte: GCC 12 at -O3 takes an insert of a list here for an overflow.
    for (unsigned char key : {60, 64, 67, 72})
        for (unsigned char b : {0x00, 0x90, int{key}, 0x64, 0x83, 0x60, 0x80, int{key}, 0x00})
            track.push_back(b);
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    Bytes file{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    for (int shift : {24, 16, 8, 0})
        file.push_back(static_cast<unsigned char>(track.size() >> shift));
    for (unsigned char b : track)
        file.push_back(b);
    return file;
}

// The names of the process's threads (FluidSynth names the one that feeds ALSA).
std::vector<std::string> thread_names(int pid) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

// Words of the audio libraries' own messages, none of which the program shows.
const char* const library_words[] = {"ALSA",  "alsa",  "snd_", "FluidSynth", "fluidsynth",
                                     "Pulse", "pulse", "JACK", "jack",       "audio device"};

void expect_no_library_text(const std::string& screen) {
    for (const char* word : library_words)
        EXPECT_EQ(screen.find(word), std::string::npos) << word << " on the screen:\n" << screen;
}

class SynthE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_TMUX();
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "smf98play was not built";
        if (platform::midi_sink_find_soundfont().empty())
            GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
        std::string why;
        if (!audio_.default_pcm_opens(&why))
            GTEST_SKIP() << "ALSA's null device cannot be opened here: " << why;
    }

    void write(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir_.file(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    // The program gets no SMF98_MIDI_OUT and no SMF98_SOUNDFONT: it chooses for itself.
    ScopedEnv no_midi_out_{"SMF98_MIDI_OUT", nullptr};
    ScopedEnv no_soundfont_{"SMF98_SOUNDFONT", nullptr};
    TestAudio audio_{TestAudioOutput::null_device};
    TempDir dir_;
};

TEST_F(SynthE2e, PlaysOnTheDefaultSynthesizerAndLeavesNothingOnTheScreen) {
    // Given a folder with one MIDI file, and smf98play started there with no MIDI output named
    write("ORGAN.MID", organ_tune());
    Options options;
    options.cwd = dir_.path();
    options.env = audio_.env();
    Session s(options);
    ASSERT_TRUE(s.start({program})) << s.error();

    // When the file is chosen and played for a second
    ASSERT_TRUE(s.wait_for("ORGAN.MID")) << s.capture();
    s.send_keys({"Enter"});
    ASSERT_TRUE(s.wait_for("ORGAN.MID  stopped")) << s.capture();
    s.send_keys({"s"});
    std::this_thread::sleep_for(1s);

    // Then the synthesizer plays on ALSA's default device, and no library wrote on the screen
    const std::vector<std::string> threads = thread_names(s.pid());
    const bool on_alsa = std::find(threads.begin(), threads.end(), "alsa-audio") != threads.end();
    EXPECT_TRUE(on_alsa) << "no FluidSynth ALSA thread, so the default sink was not synth on "
                            "the audio device; threads: "
                         << testing::PrintToString(threads);
    expect_no_library_text(s.capture());

    // When it is stopped, the player left and the program ended
    s.send_keys({"z"});
    s.send_keys({"q"});
    ASSERT_TRUE(s.wait_for("ESC or q end")) << s.capture();
    s.send_keys({"Escape"});

    // Then it ends with status 0, the terminal as it was, and still no library text
    ASSERT_TRUE(s.wait_exit()) << s.capture();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_EQ(s.stty_after(), s.stty_before());
    EXPECT_TRUE(s.wait_query("#{alternate_on}", "0"));
    expect_no_library_text(s.capture());
}

} // namespace
