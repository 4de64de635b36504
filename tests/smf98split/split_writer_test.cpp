// smf98split's writer: outputs finished at once or in the background, in the order of
// their fclose calls, failures reported later by name, directories synced once at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/dos/dos_fixture.h"
#include "smf98split/split_writer.h"

namespace {

using dos_test::read_file;

class SplitWriter : public dos_test::DosTest {
  protected:
    void TearDown() override {
        split_writer_background(false);
        DosTest::TearDown();
    }

    // Writes bytes to out through the writer; the result of fclose (-2: no stream).
    static int write_out(const std::string& out, const std::string& bytes) {
        std::string error;
        platform::Stream* s = split_writer_open(out, &error);
        if (s == nullptr) return -2;
        platform::fwrite(bytes.data(), 1, bytes.size(), s);
        return platform::fclose(s);
    }
};

TEST_F(SplitWriter, FinishesInOrderInBothModesAndReportsLateFailures) {
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "at once");
        split_writer_background(background);
        const std::string sub = background ? "bg" : "fg";
        make_dir(sub);
        // Given outputs written one after another, the same target twice, and one whose
        // target becomes a directory before its rename
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(
                write_out(path(sub + "/f" + std::to_string(i % 10) + ".mid"), std::to_string(i)),
                0);
        }
        std::string error;
        platform::Stream* s = split_writer_open(path(sub + "/late.mid"), &error);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(platform::fwrite("late", 1, 4, s), 4u);
        make_dir(sub + "/late.mid");
        make_dir(sub + "/late.mid/sub");
        const int closed = platform::fclose(s);

        // When the writes are finished and the directories synced
        const std::vector<WriteFailure> failures = split_writer_finish();
        EXPECT_EQ(split_writer_sync_directories(&error), 0) << error;

        // Then each file holds the last bytes given to it, the failure is the close's at
        // once or names its output later, and no temporary file is left
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(read_file(path(sub + "/f" + std::to_string(i) + ".mid")),
                      std::to_string(i < 2 ? i + 10 : i));
        }
        if (background) {
            EXPECT_EQ(closed, 0);
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].name, path(sub + "/late.mid"));
            EXPECT_EQ(failures[0].reason, "Is a directory");
        } else {
            EXPECT_EQ(closed, -1);
            EXPECT_EQ(platform::dos_error(), "Is a directory");
            EXPECT_TRUE(failures.empty());
        }
        EXPECT_TRUE(leftovers(sub).empty());
        EXPECT_TRUE(split_writer_finish().empty());
    }
}

TEST_F(SplitWriter, OpenFailureNamesTheOutput) {
    std::string error;
    EXPECT_EQ(split_writer_open(path("none/out.mid"), &error), nullptr);
    EXPECT_EQ(error, "can't write " + path("none/out.mid") + ": No such file or directory");
    EXPECT_EQ(split_writer_open("", &error), nullptr);
}

} // namespace
