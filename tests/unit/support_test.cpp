#include <gtest/gtest.h>
#include <string>
#include "support.h"

namespace {

typedef std::basic_string<pchar> pstring;

pstring repeated(size_t n, pchar c = 'x')
{
    return pstring(n, c);
}

struct bounded_buffer {
    pchar units[string_units + 8];
};

TEST(Utf8Text, APieceOfTextEndsOnAWholeCharacter)
{
    // (text, bytes that go out now): a character cut at the end waits for the rest.
    struct { std::string text; size_t whole; } cases[] = {
        {"", 0}, {"abc", 3}, {"\xe6\x9d\xb1\xe4\xba\xac", 6}, {"a\xe6\x9d", 1}, {"a\xe6", 1},
        {"\xf0\x9f\x98", 0}, {"\xf0\x9f\x98\x80", 4}, {"\xc3", 0}, {"\xc3\xa9", 2},
        {"\x80\x80", 2},  // stray continuation bytes wait for nothing
        {"a\xff", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_whole_length(c.text.data(), c.text.size()), c.whole) << c.text;
}

TEST(Utf8Text, CharactersTakeTheirDisplayCells)
{
    struct { std::string character; uint32_t cells; } cases[] = {
        {"a", 1}, {"\xc3\xa9", 1}, {"\xe2\x82\xac", 1},                 // a, é, €
        {"\xcc\x81", 0}, {"\xe2\x80\x8b", 0},                          // combining acute, zero-width space
        {"\xe6\x9d\xb1", 2}, {"\xea\xb0\x80", 2}, {"\xef\xbc\xa1", 2},  // 東, 가, fullwidth A
        {"\xf0\x9f\x98\x80", 2}, {"\xf0\xa0\x80\x80", 2},            // an emoji, U+20000
        {"\xff", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_cells(c.character.data(), c.character.size()), c.cells) << c.character;
}

TEST(BoundedStrings, CopyKeepsAtMost32767Units)
{
    static bounded_buffer b;
    struct { size_t source; size_t expected; } cases[] = {{0, 0}, {1, 1}, {32767, 32767}, {32768, 32767}, {40000, 32767}};
    for (auto c : cases) {
        pstring source = repeated(c.source);
        wstr_copy(b.units, source.c_str());
        EXPECT_EQ(wstr_length(b.units), c.expected) << c.source;
    }
}

TEST(BoundedStrings, AppendStopsAtTheBound)
{
    static bounded_buffer b;
    struct { size_t dest; size_t source; size_t expected; } cases[] = {
        {0, 5, 5}, {10, 5, 15}, {32767, 5, 32767}, {32765, 5, 32767}, {32000, 0, 32000}};
    for (auto c : cases) {
        pstring dest = repeated(c.dest);
        wstr_copy(b.units, dest.c_str());
        pstring source = repeated(c.source, 'y');
        wstr_append(b.units, source.c_str());
        ASSERT_EQ(wstr_length(b.units), c.expected) << c.dest << "+" << c.source;
        if (c.dest == 32765) {
            EXPECT_EQ(pstring(b.units + 32765), pstring(NT("yy")));
        }
    }
}

TEST(BoundedStrings, AppendCutsAnUnterminatedDestination)
{
    static bounded_buffer b;
    for (size_t i = 0; i < string_units + 8; i++)
        b.units[i] = 'x';
    wstr_append(b.units, NT("abc"));
    EXPECT_EQ(b.units[string_bound], 0);
    EXPECT_EQ(wstr_length(b.units), string_bound);
}

TEST(Memory, AllocationNeverReturnsNull)
{
    void* block = mem_alloc(65536);
    ASSERT_NE(block, nullptr);
    mem_free(block);
    mem_free(nullptr);
    void* empty = mem_alloc(0);
    EXPECT_NE(empty, nullptr);
    mem_free(empty);
}

TEST(MemoryDeathTest, RequestsOf2GiBOrMoreEndWithCode1)
{
    EXPECT_EXIT(mem_alloc(4294967295u), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(mem_alloc(0x80000000u), testing::ExitedWithCode(1), "");
}

}  // namespace
