#include "support/test_audio.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace testsupport {
namespace {

// ALSA's own configuration, which the test's file follows in ALSA_CONFIG_PATH.
std::string alsa_base_config() {
    const char* chosen = std::getenv("ALSA_CONFIG_PATH");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    return "/usr/share/alsa/alsa.conf";
}

const char* asoundrc_for(TestAudioOutput output) {
    switch (output) {
    case TestAudioOutput::null_device:
        return "pcm.!default { type null }\n"
               "ctl.!default { type null }\n";
    case TestAudioOutput::missing_card:
        break;
    }
    // A card named rather than numbered: ALSA then also prints why it cannot be found,
    // which the sinks must keep off the terminal.
    return "pcm.!default { type hw card NoSuchCard }\n"
           "ctl.!default { type hw card NoSuchCard }\n";
}

} // namespace

TestAudio::TestAudio(TestAudioOutput output) {
    const std::string asoundrc = dir_.file(".asoundrc");
    std::ofstream(asoundrc) << asoundrc_for(output);
    env_ = {
        {"HOME", dir_.path()},
        {"XDG_CONFIG_HOME", dir_.file(".config")},
        {"ALSA_CONFIG_PATH", alsa_base_config() + ":" + asoundrc},
        {"PULSE_SERVER", "unix:" + dir_.file("no-pulse-server")},
    };
    for (const auto& [name, value] : env_)
        set_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
}

// The variables are put back last to first, so one named twice ends as it was.
TestAudio::~TestAudio() {
    while (!set_.empty())
        set_.pop_back();
}

// ALSA's error printer is left as it is, so that tests can still see whether the sinks
// keep it quiet: what it prints here is caught and becomes part of the reason.
bool TestAudio::default_pcm_opens(std::string* why) const {
    testing::internal::CaptureStderr();
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (err == 0) snd_pcm_close(pcm);
    std::string printed = testing::internal::GetCapturedStderr();
    if (err == 0) return true;
    *why = snd_strerror(err);
    if (!printed.empty()) *why += " (" + printed + ")";
    return false;
}

} // namespace testsupport
