// Event measurement: sizes, the following delta time, running status, and reads that
// stay inside the data.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "smf/smf.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes in a heap block of exactly their size, so that a read past the end is an
// error under AddressSanitizer.
class Exact {
  public:
    explicit Exact(const Bytes& bytes) : size_(bytes.size()), data_(new unsigned char[size_]) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    const unsigned char* begin() const { return data_.get(); }
    const unsigned char* end() const { return data_.get() + size_; }

  private:
    size_t size_;
    std::unique_ptr<unsigned char[]> data_;
};

class MeasureTest : public ::testing::Test {
  protected:
    void SetUp() override { Status = 0; }
    void TearDown() override {
        Status = 0;
        System_status_rule = System_rule::pc98;
    }
};

struct Row {
    Bytes event;
    Bytes delta;
    int size_of_data;
    int size_of_ptr;
    uint32_t st_of_ptr;
    unsigned char status;
};

TEST_F(MeasureTest, WorkedExamplesWalkedInOrder) {
    // Given the worked examples back to back, as one walk over a track
    const std::vector<Row> rows = {
        {{0x90, 0x3C, 0x40}, {0x00}, 3, 4, 0, 0x90},
        {{0x3E, 0x40}, {0x60}, 2, 3, 96, 0x90},
        {{0xFF, 0x01, 0x00}, {0x00}, 3, 4, 0, 0x90},
        {{0x3C, 0x00}, {0x81, 0x00}, 2, 4, 128, 0x90},
        {{0xC5, 0x10}, {0x83, 0x60}, 2, 4, 480, 0xC5},
        {{0x11}, {0x00}, 1, 2, 0, 0xC5},
        {{0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, {0x83, 0x60}, 6, 8, 480, 0xC5},
        {{0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, {0x00}, 7, 8, 0, 0xC5},
        {{0xF7, 0x03, 0x01, 0x02, 0x03}, {0x81, 0x80, 0x00}, 5, 8, 16384, 0xC5},
        {{0xF4, 0x01, 0x02}, {0x00}, 3, 4, 0, 0xC5},
        {{0xB0, 0x07, 0x64}, {0xC0, 0x80, 0x00}, 3, 6, 1048576, 0xB0},
        {{0xE0, 0x00, 0x40}, {0x8F, 0xFF, 0xFF, 0x7F}, 3, 7, 33554431, 0xE0},
    };
    Bytes track;
    for (const Row& row : rows) {
        track.insert(track.end(), row.event.begin(), row.event.end());
        track.insert(track.end(), row.delta.begin(), row.delta.end());
    }
    const Exact data(track);

    // When each event is measured in turn and the pointer stepped on
    const unsigned char* ptr = data.begin();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const Row& row = rows[i];
        // Then every measurement and the running status are as listed
        EXPECT_EQ(size_of_data(ptr, data.end()), row.size_of_data);
        EXPECT_EQ(size_of_ptr(ptr, data.end()), row.size_of_ptr);
        EXPECT_EQ(st_of_ptr(ptr, data.end()), row.st_of_ptr);
        EXPECT_EQ(Status, row.status);
        const unsigned char* next = inc_ptr(ptr, data.end());
        EXPECT_EQ(next - ptr, row.size_of_ptr);
        // And the three measurements at once agree with them
        int size = 0;
        uint32_t delta = 0;
        EXPECT_EQ(measure_event(ptr, data.end(), &size, &delta), next);
        EXPECT_EQ(size, row.size_of_data);
        EXPECT_EQ(delta, row.st_of_ptr);
        EXPECT_EQ(Status, row.status);
        ptr = next;
    }
    EXPECT_EQ(ptr, data.end());
}

TEST_F(MeasureTest, TwoByteLengths) {
    struct Case {
        Bytes head;
        size_t body;
        int size;
    };
    const Case cases[] = {
        {{0xFF, 0x01, 0x81, 0x05}, 133, 137}, // meta: 4 + 128 + 5
        {{0xF0, 0x81, 0x00}, 128, 131},       // sysex: 3 + 128
        {{0xF7, 0x81, 0x01}, 129, 132},       // escape: the same quantity, 3 + 129
    };
    for (const Case& c : cases) {
        // Given a long event followed by a delta time of 0
        Bytes bytes = c.head;
        bytes.resize(c.head.size() + c.body, 0x41);
        bytes.push_back(0x00);
        const Exact data(bytes);
        Status = 0x93;

        // When it is measured
        // Then its size counts the two-byte length, and running status is kept
        EXPECT_EQ(size_of_data(data.begin(), data.end()), c.size);
        EXPECT_EQ(size_of_ptr(data.begin(), data.end()), c.size + 1);
        EXPECT_EQ(inc_ptr(data.begin(), data.end()), data.end());
        EXPECT_EQ(Status, 0x93);
    }
}

TEST_F(MeasureTest, LengthsAreVariableLengthQuantitiesOfUpToFourBytes) {
    struct Case {
        const char* what;
        Bytes head;  // the event's status, type and length bytes
        size_t body; // data bytes that follow in the buffer (fewer than the length: cut off)
        long size;   // size_of_data
    };
    const Case cases[] = {
        {"meta 127", {0xFF, 0x01, 0x7F}, 127, 3 + 127},
        {"meta 128", {0xFF, 0x01, 0x81, 0x00}, 128, 4 + 128},
        {"meta 16,383", {0xFF, 0x01, 0xFF, 0x7F}, 16383, 4 + 16383},
        {"meta 16,384", {0xFF, 0x01, 0x81, 0x80, 0x00}, 16384, 5 + 16384},
        {"sysex 16,383", {0xF0, 0xFF, 0x7F}, 16383, 3 + 16383},
        {"sysex 16,384", {0xF0, 0x81, 0x80, 0x00}, 16384, 4 + 16384},
        {"escape 127", {0xF7, 0x7F}, 127, 2 + 127},
        {"escape 128", {0xF7, 0x81, 0x00}, 128, 3 + 128},
        {"meta 200, past the data", {0xFF, 0x01, 0x81, 0x48}, 50, 4 + 200},
        {"sysex of 2 MB", {0xF0, 0x81, 0x80, 0x80, 0x00}, 100, 5 + 2097152},
        {"meta of 2^28 - 1", {0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F}, 3, 6 + 268435455},
        {"escape of 2^28 - 1", {0xF7, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 5 + 268435455},
        // The fourth length byte is the last, as in a delta time: the fifth is data.
        {"five-byte length", {0xF0, 0x81, 0x80, 0x80, 0x81, 0x05}, 8, 5 + 2097153},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Given the event and as much of its data as the case has, then a delta time of 0
        // where the data is whole
        Bytes bytes = c.head;
        bytes.resize(c.head.size() + c.body, 0x41);
        const bool whole = static_cast<long>(bytes.size()) >= c.size;
        if (whole) bytes.push_back(0x00);
        const Exact data(bytes);
        Status = 0x93;

        // When it is measured
        // Then its length is read whole, within the data, and running status is kept
        EXPECT_EQ(size_of_data(data.begin(), data.end()), c.size);
        EXPECT_EQ(size_of_ptr(data.begin(), data.end()), c.size + 1);
        EXPECT_EQ(st_of_ptr(data.begin(), data.end()), 0u);
        // And a step over an event longer than the data ends at the data's end
        EXPECT_EQ(inc_ptr(data.begin(), data.end()), data.end());
        EXPECT_EQ(Status, 0x93);
    }
}

TEST_F(MeasureTest, TheVariableLengthReaderStaysInsideTheData) {
    struct Case {
        Bytes bytes;
        int max_bytes;
        uint32_t value;
        size_t length;
        bool whole;
    };
    // Values past 32 bits keep their low 32 bits; a missing byte counts as 0.
    const Case cases[] = {
        {{0x00}, 4, 0, 1, true},
        {{0x7F, 0x55}, 4, 127, 1, true},
        {{0x81, 0x00}, 4, 128, 2, true},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 4, 268435455, 4, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 4, 268435455, 4, true}, // the fourth is the last
        {{0x81}, 4, 128, 2, false},                              // the missing byte counts 0
        {{}, 4, 0, 1, false},
        {{0x81, 0x81, 0x81, 0x81, 0x01},
         Vlq_unbounded,
         (((1u * 128 + 1) * 128 + 1) * 128 + 1) * 128 + 1,
         5,
         true},
        {{0x81, 0x81, 0x81, 0x81, 0x81},
         Vlq_unbounded,
         static_cast<uint32_t>(270549121ull * 128),
         6,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes.size() << " bytes, at most " << c.max_bytes);
        // Given the bytes in a block of their size
        const Exact data(c.bytes);

        // When the quantity is read
        const Vlq q = read_vlq(data.begin(), data.end(), c.max_bytes);

        // Then its value, length and wholeness are as the bytes make them
        EXPECT_EQ(q.value, c.value);
        EXPECT_EQ(q.length, c.length);
        EXPECT_EQ(q.whole, c.whole);
    }
}

TEST_F(MeasureTest, FiveByteDeltaTakesFourAndLeavesTheFifthAsNextEvent) {
    // Given a note off followed by five delta-time bytes
    const Exact data({0x80, 0x3C, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});

    // When it is measured and stepped over
    // Then the first four bytes are the delta time
    EXPECT_EQ(size_of_data(data.begin(), data.end()), 3);
    EXPECT_EQ(size_of_ptr(data.begin(), data.end()), 7);
    EXPECT_EQ(st_of_ptr(data.begin(), data.end()), 268435455u);
    const unsigned char* next = inc_ptr(data.begin(), data.end());
    ASSERT_EQ(next, data.begin() + 7);
    // And the walk's next event is the 7F, under running status 0x80
    EXPECT_EQ(size_of_data(next, data.end()), 2);
    EXPECT_EQ(Status, 0x80);
}

TEST_F(MeasureTest, SystemStatusCountsTwoDataBytes) {
    // Given F8 and two bytes, then a data byte pair under its status
    const Exact data({0xF8, 0x01, 0x02, 0x00, 0x10, 0x20, 0x00});

    // When both are measured
    EXPECT_EQ(size_of_data(data.begin(), data.end()), 3);
    EXPECT_EQ(Status, 0xF8);
    const unsigned char* next = inc_ptr(data.begin(), data.end());

    // Then the data bytes after it count two each
    EXPECT_EQ(size_of_data(next, data.end()), 2);
}

TEST_F(MeasureTest, TheWireRuleGivesSystemStatusesTheirLengthOnTheCable) {
    // Given each system common and real-time status after a note-on, then a data byte
    // pair, measured with the wire rule (and, for comparison, smf98's)
    const struct {
        unsigned char status;
        Bytes data;          // the data bytes that follow it in the test's bytes
        int wire_size;       // its size with the wire rule
        unsigned char after; // the running status after it with the wire rule
        int running_size;    // the size of the data byte pair's event after it
        int pc98_size;       // its size with smf98's rule
    } rows[] = {
        {0xF1, {0x05}, 2, 0xF1, 1, 3}, {0xF2, {0x05, 0x06}, 3, 0xF2, 2, 3},
        {0xF3, {0x05}, 2, 0xF3, 1, 3}, {0xF6, {}, 1, 0xF6, 1, 3},
        {0xF4, {}, 1, 0x90, 2, 3},     {0xF5, {}, 1, 0x90, 2, 3},
        {0xF8, {}, 1, 0x90, 2, 3},     {0xFA, {}, 1, 0x90, 2, 3},
        {0xFE, {}, 1, 0x90, 2, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.status));
        Bytes bytes{r.status};
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
        bytes.insert(bytes.end(), {0x00, 0x3C, 0x40, 0x00});
        const Exact data(bytes);
        System_status_rule = System_rule::wire;
        Status = 0x90;
        EXPECT_EQ(size_of_data(data.begin(), data.end()), r.wire_size);
        EXPECT_EQ(Status, r.after);
        const unsigned char* next = inc_ptr(data.begin(), data.end());
        EXPECT_EQ(next, data.begin() + r.wire_size + 1);
        EXPECT_EQ(size_of_data(next, data.end()), r.running_size);
        System_status_rule = System_rule::pc98;
        Status = 0x90;
        EXPECT_EQ(size_of_data(data.begin(), data.end()), r.pc98_size);
    }
}

TEST_F(MeasureTest, DataByteBeforeAnyStatusCountsTwo) {
    // Given a first byte 3C while Status is still 0
    const Exact data({0x3C, 0x40, 0x00});

    // Then it measures as two data bytes
    EXPECT_EQ(size_of_data(data.begin(), data.end()), 2);
    EXPECT_EQ(Status, 0);
}

TEST_F(MeasureTest, EndOfTrackAtTheEndOfTheData) {
    // Given FF 2F 00 as the last bytes of the data
    const Exact data({0xFF, 0x2F, 0x00});

    // When it is measured with its following delta time
    // Then the missing delta byte counts as 0 and nothing past the data is read
    EXPECT_EQ(size_of_data(data.begin(), data.end()), 3);
    EXPECT_EQ(size_of_ptr(data.begin(), data.end()), 4);
    EXPECT_EQ(st_of_ptr(data.begin(), data.end()), 0u);
    EXPECT_EQ(inc_ptr(data.begin(), data.end()), data.end());
}

TEST_F(MeasureTest, CutOffEventsReadAsZerosAndNeverStepPastTheEnd) {
    struct Case {
        Bytes bytes;
        int size_of_data;
        int size_of_ptr;
        uint32_t st_of_ptr;
    };
    const Case cases[] = {
        {{0xFF}, 3, 4, 0},                         // type and length missing: length 0
        {{0xFF, 0x01}, 3, 4, 0},                   // length missing
        {{0xFF, 0x01, 0x85}, 4 + 5 * 128, 645, 0}, // second length byte missing
        {{0xF0}, 2, 3, 0},
        {{0xF0, 0x82}, 3 + 256, 260, 0},
        {{0xF7}, 2, 3, 0},
        {{0x90}, 3, 4, 0},
        {{0x90, 0x3C, 0x40, 0x81}, 3, 5, 128}, // delta time cut after its first byte
        {{0x90, 0x3C, 0x40, 0x81, 0x82, 0x83}, 3, 7, ((1u * 128 + 2) * 128 + 3) * 128},
    };
    for (const Case& c : cases) {
        // Given an event cut off by the end of its data
        const Exact data(c.bytes);
        SCOPED_TRACE(c.bytes.size());

        // When it is measured
        // Then bytes past the end count as 0
        EXPECT_EQ(size_of_data(data.begin(), data.end()), c.size_of_data);
        EXPECT_EQ(size_of_ptr(data.begin(), data.end()), c.size_of_ptr);
        EXPECT_EQ(st_of_ptr(data.begin(), data.end()), c.st_of_ptr);
        // And the step ends at the end of the data
        EXPECT_EQ(inc_ptr(data.begin(), data.end()), data.end());
    }
}

TEST_F(MeasureTest, PointerAtTheEndStaysThere) {
    // Given a pointer at the end of its data
    const Exact data({0x90, 0x3C, 0x40, 0x00});
    Status = 0x90;

    // When it is measured and stepped
    // Then nothing is read, the zero bytes measure as running status, and it stays put
    EXPECT_EQ(size_of_data(data.end(), data.end()), 2);
    EXPECT_EQ(inc_ptr(data.end(), data.end()), data.end());
    EXPECT_EQ(Status, 0x90);
}

} // namespace
