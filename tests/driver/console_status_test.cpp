// The status line that smf98play shows below the 25 rows.
#include <gtest/gtest.h>

#include <string>

#include "driver/smf98play.h"
#include "platform/console/conio.h"

namespace {

TEST(ConsoleStatusTest, PlayerLegendNamesTheFileAndEveryKeyWithinEightyColumns) {
    struct Case {
        const char* name;
        const char* tracks; // how the track keys are written at that width
    };
    const Case cases[] = {
        {"A.MID", "0-9 a-f tracks"},
        {"SONG.MID", "0-f track"},
        {"LONGNA~1.MID", "0-f track"},
        {"LONGNAME.STD", "0-f track"},
    };
    for (const Case& c : cases) {
        // Given a file name of up to 12 characters
        // When the player's status line is made for it
        const std::string line = smf98play_status(c.name);

        // Then it starts with the name, holds every key, and fits the terminal's width
        EXPECT_EQ(line.rfind(std::string(c.name) + "  s play", 0), 0u) << line;
        EXPECT_LE(line.size(), static_cast<size_t>(platform::screen_cols)) << line;
        for (const char* key :
             {"s play", "z stop", "] fast", ": slow", "p convert", "@ header", c.tracks, "q back"})
            EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
    }
}

TEST(ConsoleStatusTest, SelectorLegendTellsHowToChooseAndToEnd) {
    // Given no file chosen yet
    // When the status line is made
    const std::string line = smf98play_status(nullptr);

    // Then it names the selector's keys
    EXPECT_NE(line.find("RETURN choose"), std::string::npos);
    EXPECT_NE(line.find("ESC or q end"), std::string::npos);
    EXPECT_LE(line.size(), static_cast<size_t>(platform::screen_cols));
}

} // namespace
