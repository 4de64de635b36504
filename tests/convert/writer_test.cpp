// The converted file byte for byte: prefix, header chunk, sixteen track chunks; and a
// failed write that leaves every existing file as it was.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "convert_fixture.h"
#include "platform/dos/dos_memory.h"

namespace {

using WriterTest = ConvertTest;

const Bytes first_example = {0x00, 0xC0, 0x05, 0x00, 0x90, 0x3C, 0x40,
                             0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

TEST_F(WriterTest, FirstExampleGivesThe216ByteFile) {
    // Given the one-channel example with division 0x01E0 and no prefix
    // When it is converted
    const Bytes out = convert(smf0(first_example));

    // Then the file is the header, track 0 with its events, and fifteen empty tracks
    Bytes expected = {0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x10,
                      0x01, 0xE0, 0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x0E, 0x00, 0xC0,
                      0x05, 0x00, 0x90, 0x3C, 0x40, 0x60, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    for (int k = 1; k < 16; ++k) {
        expected = expected +
                   Bytes{0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x04, 0x00, 0xFF, 0x2F, 0x00};
    }
    ASSERT_EQ(out.size(), 216u);
    EXPECT_EQ(out, expected);
}

TEST_F(WriterTest, PrefixAndDivisionAreCarriedOver) {
    struct Case {
        const char* what;
        Bytes prefix;
        uint16_t division;
    };
    Bytes prefix128(128);
    for (size_t i = 0; i < prefix128.size(); ++i) {
        prefix128[i] = static_cast<unsigned char>(i % 64); // no 'M' (0x4D) among them
    }
    const Case cases[] = {
        {"128 bytes before MThd", prefix128, 0x01E0},
        {"SMPTE division E7 28", {}, 0xE728},
        {"a prefix and a division of 00 60", {0x01, 0x02, 0x03}, 0x0060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given a file with the prefix and division
        // When it is converted
        const Bytes out = convert(c.prefix + mthd(0, 1, c.division) + mtrk(first_example));

        // Then the converted file starts with the same prefix, then a format 1 header with
        // sixteen tracks and the same division bytes
        ASSERT_GE(out.size(), c.prefix.size() + 14);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.prefix.size())), c.prefix);
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(c.prefix.size()),
                        out.begin() + static_cast<long>(c.prefix.size()) + 14),
                  (Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 16,
                         static_cast<unsigned char>(c.division >> 8),
                         static_cast<unsigned char>(c.division & 0xFF)}));
        EXPECT_EQ(track_chunks(out, c.prefix.size()).size(), 16u);
    }
}

TEST_F(WriterTest, ChunkLengthCountsTheEndOfTrack) {
    // Given a track that gets 300 bytes of events
    const Bytes note = {0x00, 0x90, 0x3C, 0x40};
    const Bytes out = convert(smf0(note + fill_to(note.size(), 300) + end_of_track()));

    // Then its chunk length is 300 + 4 = 0x0130
    ASSERT_GT(out.size(), 22u);
    EXPECT_EQ(Bytes(out.begin() + 14, out.begin() + 22),
              (Bytes{'M', 'T', 'r', 'k', 0x00, 0x00, 0x01, 0x30}));
    EXPECT_EQ(out.size(), 14u + 8 + 304 + 15 * 12);
}

TEST_F(WriterTest, ConvertedFileLoadsAsFormat1WithSixteenTracks) {
    // Given a converted file with a 5-byte prefix and division 0x0180
    const Bytes prefix = {0x10, 0x20, 0x30, 0x40, 0x50};
    const Bytes out = convert(prefix + mthd(0, 1, 0x0180) + mtrk(first_example));

    // When it is loaded
    load(out, "out.mid");

    // Then its header follows the same prefix, it is format 1 with the same division,
    // and its sixteen track chunks are found one after the other
    EXPECT_EQ(Header, Buffer_top + prefix.size());
    EXPECT_EQ(Format, 1);
    EXPECT_EQ(static_cast<uint16_t>(Division), 0x0180);
    for (int k = 0; k < 16; ++k) {
        ASSERT_NE(Src_top[k], nullptr) << k;
        EXPECT_EQ(Src_end[k][-1], 0x00);
        EXPECT_EQ(Src_end[k][-2], 0x2F);
    }
    EXPECT_EQ(Src_end[15], Buffer_top + out.size());
}

TEST_F(WriterTest, ExistingFileIsReplaced) {
    // Given a file of the output's name
    write_bytes("out.mid", Bytes(5000, 0x55));

    // When a conversion writes that name
    const Bytes out = convert(smf0(first_example));

    // Then the file holds the converted file only, and no temporary file is left
    EXPECT_EQ(out.size(), 216u);
    EXPECT_EQ(files(), (std::vector<std::string>{"in.mid", "out.mid"}));
}

TEST_F(WriterTest, SourceReplacedByItsOwnConversion) {
    // Given a loaded file
    load(smf0(first_example));
    std::string error;
    ASSERT_EQ(convert_to_file("ref.mid", &error), 0) << error;

    // When it is converted under its own name
    ASSERT_EQ(convert_to_file("in.mid", &error), 0) << error;

    // Then it holds the converted file
    EXPECT_EQ(read_bytes("in.mid"), read_bytes("ref.mid"));
}

TEST_F(WriterTest, TargetInAMissingDirectoryIsReported) {
    // Given a loaded file
    load(smf0(first_example));

    // When the target lies in a directory that does not exist
    std::string error;
    const int result = convert_to_file("nodir/out.mid", &error);

    // Then the message names the file and nothing is created
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, "can't write nodir/out.mid: No such file or directory");
    EXPECT_EQ(files(), std::vector<std::string>{"in.mid"});
    // And the converted tracks are in place all the same
    EXPECT_EQ(Ch_top[0], F_buff);
}

TEST_F(WriterTest, EmptyNameWritesNothing) {
    load(smf0(first_example));
    std::string error;
    EXPECT_EQ(convert_to_file("", &error), -1);
    EXPECT_EQ(error, "no file name: nothing written");
    EXPECT_EQ(files(), std::vector<std::string>{"in.mid"});
}

TEST_F(WriterTest, WriteOverTheFileSizeLimitLeavesTheTargetAsItWas) {
    // Given a loaded file of about 20 KB and an existing target
    const Bytes note = {0x00, 0x90, 0x3C, 0x40};
    Bytes track = note;
    for (int i = 0; i < 5000; ++i) {
        track = track + Bytes{0x01, 0x3C, 0x40};
    }
    load(smf0(track + end_of_track()));
    const Bytes old(3000, 0x33);
    write_bytes("out.mid", old);

    // When the conversion is written by a process limited to 8 KB files
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const rlimit limit{8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        const int result = convert_to_file("out.mid", &error);
        const bool named = error.rfind("can't write out.mid: ", 0) == 0;
        ::_exit(result == -1 && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // Then the write failed with a message naming the file
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // And the target is unchanged, with no temporary file beside it
    EXPECT_EQ(read_bytes("out.mid"), old);
    EXPECT_EQ(files(), (std::vector<std::string>{"in.mid", "out.mid"}));
}

TEST_F(WriterTest, MemoryFilesLoadAndConvertAsHostFilesDo) {
    struct Case {
        const char* what;
        Bytes file;
    };
    const Case cases[] = {
        {"a prefix and one channel", Bytes{1, 2, 3} + mthd(0, 1, 0x0180) + mtrk(first_example)},
        {"two track chunks", mthd(0, 2, 0x60) + mtrk(first_example) + mtrk({0x00})},
        {"no header", Bytes(300, 0x55)},
        {"one byte over the read limit", smf0(first_example) + Bytes(Read_limit, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given the file on the host and in memory
        write_bytes("in.mid", c.file);
        platform::dos_memory_file("mem-in.mid", c.file.data(), c.file.size());
        platform::dos_memory_file("mem-out.mid", nullptr, 0);

        // When each is loaded and converted
        std::string host_error;
        std::string memory_error;
        const int host_load = get_file("in.mid");
        const long host_size = Loaded_size;
        const int host_convert = host_load == 0 ? convert_to_file("out.mid", &host_error) : -1;
        const int memory_load = get_file("mem-in.mid");
        const long memory_size = Loaded_size;
        const int memory_convert =
            memory_load == 0 ? convert_to_file("mem-out.mid", &memory_error) : -1;

        // Then both went the same way, to the same bytes, and memory left no host file
        EXPECT_EQ(memory_load, host_load);
        EXPECT_EQ(memory_size, host_size);
        EXPECT_EQ(memory_convert, host_convert);
        EXPECT_EQ(memory_error, host_error);
        std::vector<unsigned char> written;
        ASSERT_TRUE(platform::dos_memory_contents("mem-out.mid", &written));
        if (host_convert == 0) {
            EXPECT_GT(written.size(), 14u);
            EXPECT_EQ(written, read_bytes("out.mid"));
        } else {
            EXPECT_TRUE(written.empty());
        }
        EXPECT_EQ(files(), (host_convert == 0 ? std::vector<std::string>{"in.mid", "out.mid"}
                                              : std::vector<std::string>{"in.mid"}));
        std::filesystem::remove("out.mid");
    }
}

} // namespace

namespace {

TEST_F(WriterTest, LinksThatLeadToNoRegularFileAreRefused) {
    // Given a loaded file and links to nothing, to a device and to a directory
    load(smf0(first_example));
    std::filesystem::create_directory("sub");
    std::filesystem::create_symlink("gone.mid", "dangling.mid");
    std::filesystem::create_symlink("/dev/null", "null.mid");
    std::filesystem::create_symlink("sub", "dir.mid");
    const std::string cases[][2] = {
        {"dangling.mid", "can't write dangling.mid: Symbolic link to nothing"},
        {"null.mid", "can't write null.mid: Symbolic link to /dev/null, not a regular file"},
        {"dir.mid", "can't write dir.mid: Symbolic link to " +
                        std::filesystem::canonical("sub").string() + ", a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        // When the conversion is written to one, as smf98's prompt does
        std::string error;
        EXPECT_EQ(convert_to_file(c[0].c_str(), &error), -1);
        // Then the message names it, and the link and the folder are as they were
        EXPECT_EQ(error, c[1]);
        EXPECT_TRUE(std::filesystem::is_symlink(c[0]));
    }
    EXPECT_EQ(files(),
              (std::vector<std::string>{"dangling.mid", "dir.mid", "in.mid", "null.mid", "sub"}));
    EXPECT_TRUE(std::filesystem::is_empty("sub"));
}

} // namespace
