// Choosing the sink from SMF98_MIDI_OUT: every value that cannot be opened fails with a
// message naming it, opens nothing and prints nothing.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/cpu.h"
#include "platform/sinks/midi_sink.h"
#include "platform/sinks/midi_sink_test_hooks.h"
#include "support/midiout_files.h"
#include "support/sink_fixture.h"
#include "support/smf_bytes.h"
#include "support/soundfont_bytes.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

class SinkSelect : public testsupport::SinkTest {
  protected:
    void SetUp() override {
        SinkTest::SetUp();
        platform::midi_sink_set_soundfont_search({});
    }
    void TearDown() override {
        SinkTest::TearDown();
        platform::midi_sink_set_soundfont_search({});
    }
    ScopedEnv no_soundfont_override{"SMF98_SOUNDFONT", nullptr};
    TempDir dir;
};

struct BadValue {
    const char* value;
    const char* message_part;
};

const BadValue bad_values[] = {
    {"bogus", "unknown MIDI output"},
    {"SYNTH", "unknown MIDI output"},
    {"wave:x.wav", "unknown MIDI output"},
    {":none", "unknown MIDI output"},
    {"none:1", "takes no argument"},
    {"absent:", "takes no argument"},
    {"log", "needs a file name"},
    {"log:", "needs a file name"},
    {"wav", "needs a file name"},
    {"wav:", "needs a file name"},
    {"synth:", "needs a soundfont file"},
    {"synth:/no/such/soundfont.sf2", "soundfont /no/such/soundfont.sf2: No such file"},
    {"alsa:", "expected alsa or alsa:CLIENT:PORT"},
    {"alsa:128", "expected alsa or alsa:CLIENT:PORT"},
    {"alsa:128:", "expected alsa or alsa:CLIENT:PORT"},
    {"alsa::0", "expected alsa or alsa:CLIENT:PORT"},
    {"alsa:128:x", "expected alsa or alsa:CLIENT:PORT"},
    {"log:/no/such/dir/midi.log", "can't write /no/such/dir/midi.log: No such file"},
    {"log:/", "can't write /: Is a directory"},
};

TEST_F(SinkSelect, ValuesThatCannotBeOpenedFailWithAMessageNamingThem) {
    for (const BadValue& c : bad_values) {
        // Given a value that names no sink that can be opened
        std::string error;
        testing::internal::CaptureStderr();

        // When it is opened
        int result = platform::midi_sink_open(c.value, &error);

        // Then it fails, names the value and what is wrong, opens nothing, prints nothing
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.value;
        EXPECT_EQ(result, -1) << c.value;
        EXPECT_EQ(error.rfind(std::string("SMF98_MIDI_OUT=") + c.value + ": ", 0), 0u)
            << c.value << " gave: " << error;
        EXPECT_NE(error.find(c.message_part), std::string::npos) << c.value << " gave: " << error;
        EXPECT_FALSE(platform::midi_sink_is_open()) << c.value;
    }
}

TEST_F(SinkSelect, ANonSoundfontFileIsRefusedByName) {
    // Given a file that is not a SoundFont
    std::string path = dir.file("fake.sf2");
    std::ofstream(path) << "RIFF....WAVEfmt this is no soundfont";

    // When synth and wav are opened with it
    std::string error;
    std::string value = "synth:" + path;
    EXPECT_EQ(platform::midi_sink_open(value, &error), -1);
    // Then the message says which file and why
    EXPECT_NE(error.find("soundfont " + path + ": not a SoundFont 2 file"), std::string::npos)
        << error;

    ScopedEnv fake("SMF98_SOUNDFONT", path.c_str());
    EXPECT_EQ(platform::midi_sink_open("wav:" + dir.file("out.wav"), &error), -1);
    EXPECT_NE(error.find("not a SoundFont 2 file"), std::string::npos) << error;
    EXPECT_EQ(testsupport::file_names(dir.path()), std::vector<std::string>{"fake.sf2"});
}

// The bytes of a soundfont with the four-byte field at the id's first occurrence + 4
// (a chunk's size) set to size.
std::vector<unsigned char> with_size_of(std::vector<unsigned char> font, const char* id,
                                        uint32_t size) {
    const std::string text(font.begin(), font.end());
    const size_t at = text.find(id) + 4;
    for (int i = 0; i < 4; ++i)
        font[at + i] = static_cast<unsigned char>(size >> (8 * i));
    return font;
}

TEST_F(SinkSelect, ASoundfontTheSynthesizerCannotLoadIsRefusedByName) {
    const auto font = testsupport::soundfont_bytes();
    auto cut = font;
    cut.resize(font.size() - 10);
    auto mismatched = font; // the closing preset points past the last preset bag
    mismatched[std::string(font.begin(), font.end()).find("phdr") + 8 + 38 + 24] = 5;
    auto renamed = font;
    const size_t pdta = std::string(font.begin(), font.end()).find("pdta");
    renamed[pdta + 3] = 'x';
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"cut.sf2", cut,
         "cut short or damaged: its header gives " + std::to_string(font.size()) +
             " bytes, the file has " + std::to_string(cut.size())},
        {"empty.sf2", testsupport::soundfont_bytes(0), "it holds no preset"},
        {"phdr.sf2", with_size_of(font, "phdr", 38 * 2 + 1), "its phdr chunk is damaged"},
        {"nopdta.sf2", renamed, "it holds no preset data"},
        {"bags.sf2", mismatched, "its phdr chunk does not match its pbag chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given a soundfont damaged this way
        const std::string path = dir.file(c.name);
        testsupport::write_bytes(path, c.bytes);

        // When synth and wav are opened with it, Then each is refused, naming it and why
        std::string error;
        EXPECT_EQ(platform::midi_sink_open("synth:" + path, &error), -1);
        EXPECT_EQ(error, "SMF98_MIDI_OUT=synth:" + path + ": soundfont " + path + ": " + c.reason);
        ScopedEnv chosen("SMF98_SOUNDFONT", path.c_str());
        EXPECT_EQ(platform::midi_sink_open("wav:" + dir.file("out.wav"), &error), -1);
        EXPECT_NE(error.find("soundfont " + path + ": " + c.reason), std::string::npos) << error;
        EXPECT_FALSE(platform::midi_sink_is_open());
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    }

    // And the whole soundfont is taken
    testsupport::write_bytes(dir.file("whole.sf2"), font);
    platform::midi_sink_set_soundfont_search({dir.file("whole.sf2")});
    EXPECT_EQ(platform::midi_sink_find_soundfont(), dir.file("whole.sf2"));
}

TEST_F(SinkSelect, ACutCopyOfTheDebianSoundfontIsRefused) {
    // Given its first megabyte copied alone
    const std::string debian = testsupport::debian_soundfont;
    const std::string path = dir.file("cut.sf2");
    if (!testsupport::write_cut_copy(debian, path, 1 << 20))
        GTEST_SKIP() << "no " << debian << " (fluid-soundfont-gm)";

    // When the synth is opened with it, Then it is refused before any sound is tried
    std::string error;
    EXPECT_EQ(platform::midi_sink_open("synth:" + path, &error), -1);
    EXPECT_NE(error.find("soundfont " + path + ": cut short or damaged: its header gives " +
                         std::to_string(std::filesystem::file_size(debian)) +
                         " bytes, the file has 1048576"),
              std::string::npos)
        << error;
}

TEST_F(SinkSelect, WhatTheLibrariesLogThroughGlibNeverReachesTheTerminal) {
    if (platform::midi_sink_find_soundfont().empty())
        GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
    // Given a synthesizer sink open
    std::string error;
    ASSERT_EQ(platform::midi_sink_open("wav:" + dir.file("out.wav"), &error), 0) << error;

    // When a library under FluidSynth logs through GLib
    ::testing::internal::CaptureStderr();
    g_log("libInstPatch", G_LOG_LEVEL_CRITICAL, "%s", "ipatch_riff_read_chunk: failed");
    g_log("libInstPatch", G_LOG_LEVEL_WARNING, "%s", "unknown chunk");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s", "a message");

    // Then nothing of it is printed
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SinkSelect, WavWithoutAnySoundfontFails) {
    // Given no SMF98_SOUNDFONT and nothing in the places searched
    platform::midi_sink_set_soundfont_search({dir.path(), dir.file("missing.sf2")});
    ASSERT_EQ(platform::midi_sink_find_soundfont(), "");

    // When wav:FILE is opened
    std::string error;
    int result = platform::midi_sink_open("wav:" + dir.file("out.wav"), &error);

    // Then it fails with the reason and writes no file
    EXPECT_EQ(result, -1);
    EXPECT_NE(error.find("no soundfont found"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

TEST_F(SinkSelect, MissingSoundfontNamedBySmf98SoundfontFails) {
    // Given SMF98_SOUNDFONT names a file that does not exist
    ScopedEnv missing("SMF98_SOUNDFONT", "/no/such/font.sf2");

    // When wav:FILE is opened, Then the message names that soundfont
    std::string error;
    EXPECT_EQ(platform::midi_sink_open("wav:" + dir.file("out.wav"), &error), -1);
    EXPECT_NE(error.find("soundfont /no/such/font.sf2: No such file"), std::string::npos) << error;
}

TEST_F(SinkSelect, WavInAMissingDirectoryFails) {
    if (platform::midi_sink_find_soundfont().empty())
        GTEST_SKIP() << "no soundfont installed (fluid-soundfont-gm)";
    // Given a WAV path in a folder that does not exist
    std::string path = dir.file("no-such-folder/out.wav");

    // When it is opened
    std::string error;
    int result = platform::midi_sink_open("wav:" + path, &error);

    // Then it fails with the path and the system's reason
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, "SMF98_MIDI_OUT=wav:" + path + ": can't write " + path +
                         ": No such file or directory");
}

TEST_F(SinkSelect, SoundfontSearchTakesTheFirstSoundfontInNameOrder) {
    // Given a folder with two soundfonts and a file that is not one
    for (const char* name : {"b.sf2", "a.sf2", "0-not-a-font.sf2"}) {
        std::ofstream out(dir.file(name), std::ios::binary);
        if (std::string(name) != "0-not-a-font.sf2") {
            const auto font = testsupport::soundfont_bytes();
            out.write(reinterpret_cast<const char*>(font.data()),
                      static_cast<std::streamsize>(font.size()));
        }
    }
    platform::midi_sink_set_soundfont_search({dir.file("missing.sf2"), dir.path()});

    // When the soundfont is looked for, Then the first real one by name is taken
    EXPECT_EQ(platform::midi_sink_find_soundfont(), dir.file("a.sf2"));

    // And SMF98_SOUNDFONT comes before every place searched
    ScopedEnv chosen("SMF98_SOUNDFONT", "/my/font.sf2");
    EXPECT_EQ(platform::midi_sink_find_soundfont(), "/my/font.sf2");
}

TEST_F(SinkSelect, NoneAndAbsentDifferInTheBoard) {
    struct Case {
        const char* value;
        bool board;
    } cases[] = {{"none", true}, {"absent", false}};
    for (const Case& c : cases) {
        // Given the value, When opened, Then it opens and tells whether a board answers
        std::string error;
        ASSERT_EQ(platform::midi_sink_open(c.value, &error), 0) << error;
        EXPECT_EQ(platform::midi_sink_name(), c.value);
        EXPECT_EQ(platform::midi_sink_board_present(), c.board);
        EXPECT_TRUE(platform::midi_sink_can_take());
        platform::midi_sink_write(0x90, 0); // goes nowhere, harms nothing
        EXPECT_EQ(platform::midi_sink_close(), 0);
        EXPECT_FALSE(platform::midi_sink_is_open());
    }
}

TEST_F(SinkSelect, DefaultWithoutASoundfontIsNoneSilently) {
    // Given no soundfont anywhere
    platform::midi_sink_set_soundfont_search({dir.path()});
    ScopedEnv unset("SMF98_MIDI_OUT", nullptr);

    // When the default is opened from the environment
    std::string error;
    testing::internal::CaptureStderr();
    int result = platform::midi_sink_open_from_env(&error);

    // Then it is none, with nothing said
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(platform::midi_sink_name(), "none");
    EXPECT_TRUE(platform::midi_sink_board_present());
    // and why kept for the program to tell, with the variable that mends it
    EXPECT_EQ(platform::midi_sink_destination(), "none");
    EXPECT_EQ(platform::midi_sink_fallback_reason(),
              "no soundfont found: set SMF98_SOUNDFONT to a .sf2 file");
}

TEST_F(SinkSelect, ADefaultSoundfontThatCannotBeReadIsNamedInTheFallbackReason) {
    // Given SMF98_SOUNDFONT naming a file that is missing, or no soundfont
    const std::string text = dir.file("text.sf2");
    std::ofstream(text) << "not a soundfont";
    struct Case {
        std::string soundfont;
        const char* reason;
    };
    const Case cases[] = {
        {dir.file("missing.sf2"),
         "soundfont missing.sf2: No such file or directory; set SMF98_SOUNDFONT to a .sf2 file"},
        {text, "soundfont text.sf2: not a SoundFont 2 file; set SMF98_SOUNDFONT to a .sf2 file"},
    };
    ScopedEnv unset("SMF98_MIDI_OUT", nullptr);
    for (const Case& c : cases) {
        ScopedEnv soundfont("SMF98_SOUNDFONT", c.soundfont.c_str());
        // When the default is opened
        std::string error;
        ASSERT_EQ(platform::midi_sink_open_from_env(&error), 0) << error;
        // Then it is none, and the reason names the file, what is wrong and what to set
        EXPECT_EQ(platform::midi_sink_destination(), "none");
        EXPECT_EQ(platform::midi_sink_fallback_reason(), c.reason);
    }
}

TEST_F(SinkSelect, TheDestinationIsTheValueAsSetAndNoReasonWhenChosen) {
    for (const std::string& value :
         {std::string("none"), std::string("absent"), "log:" + dir.file("x.log")}) {
        // Given a value set on purpose
        std::string error;
        ASSERT_EQ(platform::midi_sink_open(value, &error), 0) << error;
        // Then the destination reads as the value, with no fallback to tell of
        EXPECT_EQ(platform::midi_sink_destination(), value);
        EXPECT_EQ(platform::midi_sink_fallback_reason(), "");
        platform::midi_sink_close();
        EXPECT_EQ(platform::midi_sink_destination(), "");
    }
}

TEST_F(SinkSelect, DefaultIsSynthWhereAudioWorksElseNoneAndNeverNoisy) {
    // Given the usual soundfont places and an empty SMF98_MIDI_OUT
    ScopedEnv empty("SMF98_MIDI_OUT", "");

    // When the default is opened
    std::string error;
    testing::internal::CaptureStderr();
    int result = platform::midi_sink_open_from_env(&error);
    std::string printed = testing::internal::GetCapturedStderr();

    // Then it opens synth or none, and no library printed anything
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "");
    std::string name = platform::midi_sink_name();
    EXPECT_TRUE(name == "synth" || name == "none") << name;
    if (platform::midi_sink_find_soundfont().empty()) {
        EXPECT_EQ(name, "none");
    }
}

TEST_F(SinkSelect, TheEnvironmentChoosesTheSink) {
    // Given SMF98_MIDI_OUT names a log file
    std::string value = "log:" + dir.file("midi.log");
    ScopedEnv env("SMF98_MIDI_OUT", value.c_str());

    // When the sink is opened from the environment, Then it is the log
    std::string error;
    ASSERT_EQ(platform::midi_sink_open_from_env(&error), 0) << error;
    EXPECT_EQ(platform::midi_sink_name(), "log");
    // (on this virtual clock the log appears when it closes, whole)
    EXPECT_EQ(platform::midi_sink_close(&error), 0) << error;
    EXPECT_TRUE(std::filesystem::exists(dir.file("midi.log")));
}

} // namespace
