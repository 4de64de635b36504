// smf98play playing in real time without a screen into the log: the file's sysex go out
// in their place among the channel messages, at the deadline of their tick, as --render
// gives them; --no-sysex leaves them out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/midi_log.h"
#include "support/smf_bytes.h"
#include "support/temp_dir.h"

namespace {

using testsupport::Bytes;
using testsupport::operator+;

const std::string program = SMF98_BINARY_DIR "/smf98play";

class SysexE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(program)) GTEST_SKIP() << "smf98play was not built";
        ASSERT_TRUE(temp_.made());
    }
    // Runs smf98play in the test's folder with no terminal; its exit status.
    int run(const std::string& args) const {
        const std::string command = "cd '" + temp_.path() + "' && SMF98_MIDI_OUT=none " + program +
                                    " " + args + " </dev/null >/dev/null 2>&1";
        const int raw = std::system(command.c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::string path(const std::string& name) const { return temp_.file(name); }
    testsupport::TempDir temp_{"smf98-sysex"};
};

TEST_F(SysexE2e, InRealTimeTheFilesSysexGoInTheirPlaceAsTheRenderHasThem) {
    // Given a song of division 96 (5,208.3 us a tick): a note, a GS reset and an escape at
    // tick 0, a note-off at 48 (250 ms)
    const Bytes gs_reset{0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    const Bytes track = Bytes{0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x0A} +
                        Bytes(gs_reset.begin() + 1, gs_reset.end()) +
                        Bytes{0x00, 0xF7, 0x01, 0xFE, 0x30, 0x80, 0x3C, 0x00} +
                        testsupport::end_of_track();
    testsupport::write_bytes(path("song.mid"), testsupport::smf0(track, 96));
    const Bytes with = Bytes{0x90, 0x3C, 0x40} + gs_reset + Bytes{0xFE, 0x80, 0x3C, 0x00};
    const Bytes without{0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00};
    struct Case {
        const char* args;
        Bytes bytes;
    };
    const Case cases[] = {
        {"-q --no-screen -o log:rt.log song.mid", with},
        {"-q --no-screen --no-sysex -o log:rt.log song.mid", without},
        {"--render log:rt.log song.mid", with},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // When it is played
        std::filesystem::remove(path("rt.log"));
        ASSERT_EQ(run(c.args), 0);
        // Then the log holds its bytes in the file's order, those of tick 0 at one
        // deadline, the note-off 48 ticks of the file later (to the count and the log's
        // whole microseconds)
        const std::vector<testsupport::LogByte> log = testsupport::read_midi_log(path("rt.log"));
        Bytes got;
        for (const auto& b : log)
            got.push_back(static_cast<unsigned char>(b.byte));
        // (after the song the player lets every note go: sustain off, all notes off)
        ASSERT_GE(got.size(), c.bytes.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + long(c.bytes.size())), c.bytes);
        const size_t off = c.bytes.size() - 3;
        for (size_t k = 1; k < off; ++k)
            EXPECT_EQ(log[k].time_us, log[0].time_us) << "byte " << k;
        EXPECT_NEAR(double(log[off].time_us - log[0].time_us), 250'000.0, 1.4);
    }
}

} // namespace
