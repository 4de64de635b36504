// The DOS name rules (8.3 names, wildcards, alias stems) and the far heap.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dos/dos.h"

namespace {

using platform::dos_detail::alias_stem;
using platform::dos_detail::is_83_name;
using platform::dos_detail::match;

class DosNames : public ::testing::Test {
  protected:
    void SetUp() override { platform::dos_reset(); }
    void TearDown() override { platform::dos_reset(); }
};

TEST_F(DosNames, ValidEightThreeNames) {
    struct Case {
        const char* name;
        bool valid;
    };
    const Case cases[] = {
        {"SONG.MID", true},
        {"song.mid", true}, // lower case stays as it is
        {"A", true},
        {"ABCDEFGH.IJK", true},
        {"LONGNA~1.MID", true},
        {"(X)!#$%.&'@", true},
        {"a-b_c{}^.`x", true},
        {"ABCDEFGHI.MID", false}, // base of 9
        {"A.MIDI", false},        // extension of 4
        {".MID", false},          // no base
        {"A.", false},            // empty extension
        {"A.B.C", false},         // two dots
        {"MY SONG.MID", false},   // space
        {"A+B.MID", false},
        {"A[1].MID", false},
        {"caf\xc3\xa9.mid", false}, // non-ASCII bytes
        {"a\x1b.mid", false},       // control character
        {"", false},
    };
    for (const Case& c : cases) {
        // Given a name, When it is checked, Then it is an 8.3 name exactly when valid
        EXPECT_EQ(is_83_name(c.name), c.valid) << c.name;
    }
}

TEST_F(DosNames, WildcardsMatchAsOnDos) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*.MID", "SONG.MID", true},
        {"*.mid", "SONG.MID", true}, // without regard to case
        {"*.MID", "song.Mid", true},
        {"*.MID", "SONG.STD", false},
        {"*.MID", "SONG", false},
        {"*.*", "README", true}, // names without extension too
        {"*.*", "SONG.MID", true},
        {"*", "README", true},
        {"*", "SONG.MID", false}, // "*" alone: no extension
        {"?.MID", "A.MID", true},
        {"?.MID", "AB.MID", false},
        {"A?.MID", "A.MID", true}, // '?' takes a character or none at the end
        {"A?.MID", "AB.MID", true},
        {"A?.MID", "ABC.MID", false},
        {"S*.MID", "SONG.MID", true},
        {"S*.MID", "TUNE.MID", false},
        {"S*X.MID", "SONG.MID", true}, // what follows '*' in its part does not count
        {"*.M?D", "X.MID", true},
        {"*.MI", "X.MID", false},
        {"*.MI?", "X.MI", true},
        {"????????.???", "ABCDEFGH.IJK", true},
        {"*.*", ".", true},
        {"*.*", "..", true},
        {"*.MID", ".", false},
        {"LONGNA~1.MID", "longna~1.mid", true},
        {"", "A", false},
    };
    for (const Case& c : cases) {
        // Given a pattern and a DOS name, When they are matched, Then as DOS would
        EXPECT_EQ(match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    }
}

TEST_F(DosNames, AliasStemsAreUpperCaseDosCharacters) {
    struct Case {
        const char* host;
        const char* base;
        const char* ext;
    };
    const Case cases[] = {
        {"my song.mid", "MYSONG", "MID"},
        {"longfilename.midi", "LONGFILE", "MID"},
        {".hidden", "HIDDEN", ""},
        {".config.mid", "CONFIG", "MID"},
        {"a.b.c.mid", "ABC", "MID"},
        {"\xe6\x9b\xb2.mid", "_", "MID"},  // a run of non-ASCII bytes: one '_'
        {"x\x1b[31m.mid", "X_31M", "MID"}, // ESC and '[' together: one '_'
        {"a+b=c.m\x07"
         "d",
         "A_B_C", "M_D"},
        {"...", "_", ""},
        {"   .mid", "_", "MID"},
    };
    for (const Case& c : cases) {
        // Given a host name, When its alias stem is made
        const auto stem = alias_stem(c.host);
        // Then it holds only upper-case DOS characters within 8 and 3
        EXPECT_EQ(stem.base, c.base) << c.host;
        EXPECT_EQ(stem.ext, c.ext) << c.host;
    }
}

class FarHeap : public ::testing::Test {
  protected:
    void SetUp() override { platform::dos_reset(); }
    void TearDown() override { platform::dos_reset(); }
};

TEST_F(FarHeap, BlocksAreUsableAndCounted) {
    // Given the heap with no limit and nothing held by this test
    const unsigned long before = platform::heap_in_use();

    // When a block larger than 64 KB is allocated and written end to end
    auto* block = static_cast<unsigned char*>(platform::farmalloc(0x20010));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, 0x20010);

    // Then it counts until it is freed
    EXPECT_EQ(platform::heap_in_use(), before + 0x20010);
    EXPECT_EQ(block[0x2000F], 0xA5);
    platform::farfree(block);
    EXPECT_EQ(platform::heap_in_use(), before);
    platform::farfree(nullptr); // freeing nothing does nothing
    EXPECT_EQ(platform::farmalloc(0), nullptr);
}

TEST_F(FarHeap, LimitCountsEveryBlockHeld) {
    // Given a limit of 1000 bytes
    platform::heap_set_limit(1000);

    // When blocks are asked for one after the other
    void* a = platform::farmalloc(600);
    void* b = platform::farmalloc(401); // would pass 1000 in total
    void* c = platform::farmalloc(400); // exactly 1000

    // Then only those within the limit are given, and freeing makes room again
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(platform::farmalloc(1), nullptr);
    platform::farfree(a);
    void* d = platform::farmalloc(600);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(platform::farmalloc(0xFFFFFFFFul), nullptr);

    // And with the limit lifted, large blocks come again
    platform::heap_set_limit(0);
    void* e = platform::farmalloc(0x20010);
    EXPECT_NE(e, nullptr);
    platform::farfree(c);
    platform::farfree(d);
    platform::farfree(e);
}

} // namespace
