// A digest file's bytes: lines split, UTF-16 text read as UTF-8 and written back.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "digest_line.h"
#include "digest_text.h"

namespace {

TEST(CheckLines, SplitsLinesAtLfWithOrWithoutCr)
{
    std::string text = "\xEF\xBB\xBF" "a\r\nb\n\nc\r";
    std::vector<char> buffer(text.begin(), text.end());
    size_t position = bom_length(buffer.data(), buffer.size());
    EXPECT_EQ(position, 3u);
    std::vector<std::string> lines;
    char* line;
    size_t length;
    while (next_line(buffer.data(), buffer.size(), &position, &line, &length))
        lines.emplace_back(line, length);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(bom_length("\xEF\xBB", 2), 0u);
}

std::string from_utf16(const std::string& text, bool big_endian)
{
    std::vector<char> out(utf8_room(text.size()));
    return std::string(out.data(), utf16_to_utf8(text.data(), text.size(), big_endian, out.data()));
}

std::string to_utf16(const std::string& text, bool big_endian)
{
    std::vector<char> out(2 * text.size() + 1);
    return std::string(out.data(), utf8_to_utf16(text.data(), text.size(), big_endian, out.data()));
}

TEST(CheckLines, Utf16TextReadsAsUtf8AndBack)
{
    EXPECT_EQ(text_encoding_of("\xFF\xFE" "a", 3), text_utf16le);
    EXPECT_EQ(text_encoding_of("\xFE\xFF" "a", 3), text_utf16be);
    EXPECT_EQ(text_encoding_of("\xEF\xBB\xBF", 3), text_utf8);
    EXPECT_EQ(text_encoding_of("\xFF", 1), text_utf8);
    // ASCII, two- and three-byte characters and a surrogate pair (U+1D11E), both byte orders
    const std::string utf8 = "a \xC3\xA9\xE6\x9D\xB1\xF0\x9D\x84\x9E\r\n";
    const std::string le("a\0 \0\xE9\0\x71\x67\x34\xD8\x1E\xDD\r\0\n\0", 16);
    std::string be = le;
    for (size_t i = 0; i + 1 < be.size(); i += 2)
        std::swap(be[i], be[i + 1]);
    EXPECT_EQ(to_utf16(utf8, false), le);
    EXPECT_EQ(to_utf16(utf8, true), be);
    EXPECT_EQ(from_utf16(le, false), utf8);
    EXPECT_EQ(from_utf16(be, true), utf8);
    // A byte that begins no UTF-8 sequence (a Linux name may hold any) comes back as it was.
    for (const std::string& bytes : {std::string("\xFF\xC3("), std::string("\xED\xA0\x80"), std::string("\xC0\xAF"),
                                     std::string("\xF4\x90\x80\x80"), std::string("\xE6\x9D")}) {
        std::string units = to_utf16(bytes, false);
        EXPECT_EQ(units.size(), 2 * bytes.size()) << bytes;
        EXPECT_EQ(from_utf16(units, false), bytes);
    }
    // A lone surrogate other than those keeps its three-byte form; half a
    // character at the end is a line that reads as no digest line.
    EXPECT_EQ(from_utf16(std::string("\x00\xD8x\0", 4), false), "\xED\xA0\x80x");
    std::string cut = from_utf16(std::string("a\0b", 3), false);
    EXPECT_EQ(cut, std::string("a\n\0", 3));
    digest_line parsed;
    EXPECT_EQ(parse_digest_line(alg_md5, &cut[2], 1, &parsed), line_bad);
    EXPECT_EQ(parse_digest_line(alg_sfv, &cut[2], 1, &parsed), line_bad);
}

}  // namespace
