// Unit tests of the table CRC-32 engine: its table and known answers.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "crc32.h"

namespace {

// Every test here shares one table in crc_table, which later tests read directly, and uses crc_of
// to feed an input through crc32_update in pieces of a chosen size.
class Crc32 : public testing::Test {
protected:
    // The table is built once for the suite, and only while crc_table is still null, so a table
    // built by another suite is reused.
    static void SetUpTestSuite()
    {
        if (!crc_table)
            crc32_build_table();
    }

    // The CRC-32 of size bytes at data, fed in pieces of the given size.
    static uint32_t crc_of(const uint8_t* data, uint32_t size, uint32_t piece)
    {
        // The running value starts at all ones, and the return inverts it, because crc32_update
        // only carries the running value. An empty input makes no call and returns ~0xFFFFFFFF,
        // which is 0, the empty case's answer.
        uint32_t c = 0xFFFFFFFFu;
        for (uint32_t done = 0; done < size;) {
            // The last piece is clipped to what remains: size 10 with piece 4 feeds 4, 4 and then
            // 2 bytes.
            uint32_t n = size - done < piece ? size - done : piece;
            c = crc32_update(c, data + done, n);
            done += n;
        }
        return ~c;
    }
};

// The table is four slices of 256 entries, so entry e of slice s sits at index 256 * s + e, and
// entry 0 of each slice is 0.
TEST_F(Crc32, TableHoldsItsTellingEntries)
{
    struct { int slice; int entry; uint32_t value; } cases[] = {
        {0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0},
        {0, 1, 0x77073096}, {0, 2, 0xEE0E612C}, {0, 128, 0xEDB88320}, {0, 255, 0x2D02EF8D},
        {1, 1, 0x191B3141}, {1, 128, 0x3B83984B}, {1, 255, 0x9324FD72},
        {2, 1, 0x01C26A37}, {3, 1, 0xB8BC6765}, {3, 255, 0xDE0506F1},
    };
    for (auto c : cases)
        EXPECT_EQ(crc_table[256 * c.slice + c.entry], c.value) << c.slice << "/" << c.entry;
}

TEST_F(Crc32, KnownAnswersAtEveryAlignmentAndCut)
{
    // The large input repeats i * 7 every 256 bytes, but i >> 8 shifts it, so no 256-byte block
    // matches the one before it.
    std::vector<uint8_t> ascending(32), ones(32, 0xFF), zeros(32, 0), large(100000);
    for (int i = 0; i < 32; i++)
        ascending[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < large.size(); i++)
        large[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    const char* digits = "123456789";
    struct { std::vector<uint8_t> data; uint32_t crc; } cases[] = {
        {{}, 0x00000000},
        {std::vector<uint8_t>(digits, digits + 9), 0xCBF43926},
        {zeros, 0x190A55AD},
        {ones, 0xFF6CAB0B},
        {ascending, 0x91267E8A},
        {std::vector<uint8_t>{'a'}, 0xE8B7BE43},
        {std::vector<uint8_t>{'a', 'b', 'c'}, 0x352441C2},
    };
    std::vector<uint8_t> shifted(large.size() + 8);
    for (auto& c : cases) {
        for (size_t offset = 0; offset < 4; offset++) {
            // The empty case copies nothing.
            if (!c.data.empty())
                memcpy(shifted.data() + offset, c.data.data(), c.data.size());
            // The pieces go from one byte to more than any case holds, and a piece longer than the
            // input becomes one whole pass.
            for (uint32_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 1000u}) {
                EXPECT_EQ(crc_of(shifted.data() + offset, static_cast<uint32_t>(c.data.size()), piece), c.crc)
                    << "offset " << offset << " piece " << piece;
            }
        }
    }
    // A long stream cut anywhere gives the value of one whole pass.
    uint32_t whole = crc_of(large.data(), static_cast<uint32_t>(large.size()), static_cast<uint32_t>(large.size()));
    // The pieces cut unevenly: 100000 bytes in pieces of 4093 are 24 whole pieces and a 1768-byte
    // tail, and pieces of 65536 are one piece and a 34464-byte tail.
    for (uint32_t piece : {1u, 3u, 4093u, 65536u})
        EXPECT_EQ(crc_of(large.data(), static_cast<uint32_t>(large.size()), piece), whole) << piece;
}

TEST_F(Crc32, ZeroLengthLeavesTheValueAlone)
{
    uint8_t bytes[8] = {};
    // Zero length returns the start value unchanged at each of offsets 0 to 3.
    for (int offset = 0; offset < 4; offset++)
        EXPECT_EQ(crc32_update(0x12345678u, bytes + offset, 0), 0x12345678u);
}

}  // namespace
