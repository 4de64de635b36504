// The audio output a test gives the synth sink, set up in the environment for the life of
// the object and put back after:
//   null_device   ALSA's default PCM is its null device, which takes audio and drops it
//   missing_card  ALSA's default PCM is a sound card that does not exist
// Either way the PulseAudio server named is a socket that does not exist, so that nothing
// on the machine running the tests plays a sound, and no server is started.
//
// The configuration is a temporary HOME holding .asoundrc, as a user would have it. ALSA
// reads HOME only when it first loads its configuration in a process, but checks the
// files in ALSA_CONFIG_PATH at every open: the same file is named there too, after ALSA's
// own configuration, so that a test process can change its mind.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/midiout_files.h"

namespace testsupport {

enum class TestAudioOutput { null_device, missing_card };

class TestAudio {
  public:
    explicit TestAudio(TestAudioOutput output);
    ~TestAudio();
    TestAudio(const TestAudio&) = delete;
    TestAudio& operator=(const TestAudio&) = delete;

    // The variables as set here, for a program started in its own environment.
    const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
    const std::string& home() const { return dir_.path(); }

    // True when ALSA opens its default PCM for playback in this environment; else false,
    // with ALSA's reason in *why. Prints nothing; call it while stderr is not captured.
    bool default_pcm_opens(std::string* why) const;

  private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::vector<std::unique_ptr<ScopedEnv>> set_;
};

} // namespace testsupport
