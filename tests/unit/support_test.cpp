// Unit tests of base/: UTF-8 text and its cells, printable text, bounded strings.
#include <gtest/gtest.h>
#include <string>
#include "base.h"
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

TEST(PrintableText, ControlsReachNoTerminal)
{
    // (text, as shown): C0, DEL and C1 controls become one '?' each, so does a
    // byte 0x80-0x9F of no well-formed character; the bytes of well-formed
    // characters other than controls, and other stray bytes, stay.
    struct { std::string text, shown; } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"esc\x1b[2J bell\x07 del\x7f", "esc?[2J bell? del?"},
        {"csi\xc2\x9b" "2J osc\xc2\x9d" "0;t st\xc2\x9c nel\xc2\x85 pad\xc2\x80", "csi?2J osc?0;t st? nel? pad?"},
        {"raw csi\x9b" "2J raw osc\x9d" "0;t", "raw csi?2J raw osc?0;t"},
        {"\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x9d\xb1",
         "\xc2\xa0nbsp \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe6\x9d\xb1"},  // continuation bytes 0x80-0x9F
        {"cut \xe2\x82", "cut \xe2?"},                     // a character cut short: its lead byte stays
        {"overlong \xc1\x9b \xe0\x82\x9b", "overlong \xc1? \xe0??"},
        {"surrogate \xed\xa0\x80", "surrogate \xed\xa0?"},
        {"latin-1 \xe9t\xe9 \xff", "latin-1 \xe9t\xe9 \xff"},
        {"end \xc2", "end \xc2"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        put_printable(c.text.data(), c.text.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.text;
    }
    // A name: U+009B in UTF-16, or the byte 0x9B of a name that is no UTF-8.
    pstring name = pstring(NT("a")) + static_cast<pchar>(0x9B) + NT("[2J\x1b") + static_cast<pchar>(0x85);
    EXPECT_STREQ(printable_name(name.c_str()), "a?[2J??");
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
