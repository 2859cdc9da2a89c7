// Unit tests of the folding CRC-32 engine against the table engine, at every length, alignment and cut.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "crc32.h"

namespace {

class Crc32Fold : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!crc_table)
            crc32_build_table();
    }

    void SetUp() override
    {
        if (!crc32_fold_supported())
            GTEST_SKIP() << "no folding engine: this processor has no carry-less multiplication, or the build is portable";
    }

    // A 16-byte-aligned address inside bytes, which has 15 spare bytes.
    static uint8_t* aligned(std::vector<uint8_t>& bytes)
    {
        return bytes.data() + (-reinterpret_cast<uintptr_t>(bytes.data()) & 15);
    }

    static std::vector<uint8_t> random_bytes(size_t size, uint32_t seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(size);
        for (auto& b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }
};

TEST_F(Crc32Fold, EveryLengthAtEveryAlignmentMatchesTheTableEngine)
{
    // Short runs stay on the table; from 64 bytes after the aligned head on,
    // one chunk or more is folded and the rest of the length is tail.
    const uint32_t longest = 400;
    std::vector<uint8_t> source = random_bytes(longest + 16, 1), buffer(longest + 32);
    uint8_t* base = aligned(buffer);
    for (uint32_t start : {0xFFFFFFFFu, 0u, 0x9E3779B9u}) {
        for (uint32_t offset = 0; offset < 16; offset++) {
            memcpy(base + offset, source.data(), longest);
            for (uint32_t size = 0; size <= longest; size++)
                ASSERT_EQ(crc32_fold(start, base + offset, size), crc32_update(start, base + offset, size))
                    << "start " << start << " offset " << offset << " size " << size;
        }
    }
}

TEST_F(Crc32Fold, LongStreamsCutAtRandomPlacesMatchOnePassOfTheTableEngine)
{
    std::mt19937 rng(20240607);
    for (uint32_t seed : {2u, 3u, 4u}) {
        std::vector<uint8_t> data = random_bytes((3u << 20) + rng() % (2u << 20), seed);
        uint32_t size = static_cast<uint32_t>(data.size());
        uint32_t expected = crc32_update(0xFFFFFFFFu, data.data(), size);
        EXPECT_EQ(crc32_fold(0xFFFFFFFFu, data.data(), size), expected) << "whole, seed " << seed;
        uint32_t c = 0xFFFFFFFFu, done = 0;
        while (done < size) {
            // Mostly long pieces, some shorter than a chunk, some empty.
            uint32_t piece = rng() % 4 == 0 ? rng() % 80 : rng() % 300000;
            if (piece > size - done)
                piece = size - done;
            c = crc32_fold(c, data.data() + done, piece);
            done += piece;
        }
        EXPECT_EQ(c, expected) << "pieces, seed " << seed;
    }
}

TEST_F(Crc32Fold, LengthsAroundEveryPowerOfTwoUpTo16MiBMatchTheTableEngine)
{
    // A count of chunks that outgrows 16 bits (4 MiB and more) or lands on a
    // power of two: each length a chunk and a byte either side of it, with an
    // unaligned head.
    const uint32_t longest = (16u << 20) + 200;
    std::vector<uint8_t> data = random_bytes(longest + 16, 5);
    const uint8_t* start = data.data() + 5;
    for (uint32_t power = 1u << 16; power <= (16u << 20); power <<= 1) {
        for (int64_t step : {-65, -1, 0, 1, 64, 127}) {
            uint32_t size = static_cast<uint32_t>(power + step);
            ASSERT_EQ(crc32_fold(0xFFFFFFFFu, start, size), crc32_update(0xFFFFFFFFu, start, size)) << "size " << size;
        }
    }
    EXPECT_EQ(crc32_fold(0xFFFFFFFFu, start, 9000000), crc32_update(0xFFFFFFFFu, start, 9000000));
}

TEST_F(Crc32Fold, KnownAnswersThroughTheBlockCallOnEitherEngine)
{
    std::vector<uint8_t> ascending(32);
    for (int i = 0; i < 32; i++)
        ascending[i] = static_cast<uint8_t>(i);
    std::string digits = "123456789", million(1000000, 'a');
    struct { std::vector<uint8_t> data; uint32_t crc; } cases[] = {
        {{}, 0x00000000},
        {std::vector<uint8_t>(digits.begin(), digits.end()), 0xCBF43926},
        {std::vector<uint8_t>(32, 0), 0x190A55AD},
        {std::vector<uint8_t>(32, 0xFF), 0xFF6CAB0B},
        {ascending, 0x91267E8A},
        {std::vector<uint8_t>(million.begin(), million.end()), 0xDC25BFBC},
    };
    bool saved = crc32_fold_on;
    std::vector<uint8_t> buffer(million.size() + 32);
    uint8_t* base = aligned(buffer);
    for (bool fold : {false, true}) {
        crc32_fold_on = fold;
        for (auto& c : cases) {
            for (uint32_t offset : {0u, 1u, 7u, 15u}) {
                if (!c.data.empty())
                    memcpy(base + offset, c.data.data(), c.data.size());
                uint32_t size = static_cast<uint32_t>(c.data.size());
                EXPECT_EQ(~crc32_block(0xFFFFFFFFu, base + offset, size), c.crc)
                    << "fold " << fold << " size " << size << " offset " << offset;
            }
        }
    }
    crc32_fold_on = saved;
}

#ifdef QUILLMAR_PORTABLE_CRC
TEST(Crc32Engine, APortableBuildNeverFolds)
{
    EXPECT_FALSE(crc32_fold_supported());
    EXPECT_FALSE(crc32_fold_on);
}
#endif

}  // namespace
