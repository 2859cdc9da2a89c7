// A digest file's bytes: lines split, UTF-16 text read as UTF-8 and written back.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "base.h"
#include "digest_line.h"
#include "digest_text.h"

namespace {

TEST(CheckLines, SplitsLinesAtLfWithOrWithoutCr)
{
    // The text opens with a UTF-8 mark and ends lines four ways (CR LF, LF, a bare LF for an empty
    // line, and a lone CR at the end with no LF), and each of these still yields one line with its
    // end bytes stripped.
    std::string text = "\xEF\xBB\xBF" "a\r\nb\n\nc\r";
    std::vector<char> buffer(text.begin(), text.end());
    // Reading starts past the three mark bytes.
    size_t position = bom_length(buffer.data(), buffer.size());
    EXPECT_EQ(position, 3u);
    std::vector<std::string> lines;
    char* line;
    size_t length;
    // next_line moves position past each line it hands back and returns false once the buffer is
    // used up.
    while (next_line(buffer.data(), buffer.size(), &position, &line, &length))
        lines.emplace_back(line, length);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
    // Two of the mark's three bytes are no mark, so reading starts at 0.
    EXPECT_EQ(bom_length("\xEF\xBB", 2), 0u);
}

std::string from_utf16(const std::string& text, bool big_endian)
{
    // utf16_to_utf8 returns how many bytes it wrote, and that count becomes the string's length;
    // utf8_room sizes the buffer from the UTF-16 byte count.
    std::vector<char> out(utf8_room(text.size()));
    return std::string(out.data(), utf16_to_utf8(text.data(), text.size(), big_endian, out.data()));
}

std::string to_utf16(const std::string& text, bool big_endian)
{
    // No UTF-8 byte becomes more than two UTF-16 bytes; the loop below shows one unit per byte
    // that begins no sequence.
    std::vector<char> out(2 * text.size() + 1);
    return std::string(out.data(), utf8_to_utf16(text.data(), text.size(), big_endian, out.data()));
}

TEST(CheckLines, Utf16TextReadsAsUtf8AndBack)
{
    // Only FF FE and FE FF select UTF-16; a UTF-8 mark or a lone FF leaves the text as UTF-8.
    EXPECT_EQ(text_encoding_of("\xFF\xFE" "a", 3), text_utf16le);
    EXPECT_EQ(text_encoding_of("\xFE\xFF" "a", 3), text_utf16be);
    EXPECT_EQ(text_encoding_of("\xEF\xBB\xBF", 3), text_utf8);
    EXPECT_EQ(text_encoding_of("\xFF", 1), text_utf8);
    // ASCII, two- and three-byte characters and a surrogate pair (U+1D11E), both byte orders
    const std::string utf8 = "a \xC3\xA9\xE6\x9D\xB1\xF0\x9D\x84\x9E\r\n";
    // The length is given because the units hold zero bytes: E9 00 is U+00E9, 71 67 is U+6771, and
    // 34 D8 1E DD is the pair D834 DD1E.
    const std::string le("a\0 \0\xE9\0\x71\x67\x34\xD8\x1E\xDD\r\0\n\0", 16);
    std::string be = le;
    // Swapping the two bytes of each unit turns the little-endian form into the big-endian one.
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
        // Each of these bytes becomes exactly one unit, so a round trip gives back the same bytes.
        EXPECT_EQ(units.size(), 2 * bytes.size()) << bytes;
        EXPECT_EQ(from_utf16(units, false), bytes);
    }
    // A lone surrogate other than those keeps its three-byte form; half a
    // character at the end is a line that reads as no digest line.
    EXPECT_EQ(from_utf16(std::string("\x00\xD8x\0", 4), false), "\xED\xA0\x80x");
    // Three bytes are one unit for 'a' and a stray byte, which comes out as a line break followed
    // by a zero byte.
    std::string cut = from_utf16(std::string("a\0b", 3), false);
    EXPECT_EQ(cut, std::string("a\n\0", 3));
    digest_line parsed;
    // The zero byte forms a one-byte line, and both line grammars reject it.
    EXPECT_EQ(parse_digest_line(alg_md5, &cut[2], 1, &parsed), line_bad);
    EXPECT_EQ(parse_digest_line(alg_sfv, &cut[2], 1, &parsed), line_bad);
}

// The line test read_digest_file gives load_text: the line reads in a digest file of the algorithm.
bool reads_as(char* line, size_t length, void* context)
{
    digest_line parsed;
    // The context points at the algorithm; comments and blank lines (line_skip) pass as well, and
    // only line_bad fails.
    return parse_digest_line(*static_cast<algorithm*>(context), line, length, &parsed) != line_bad;
}

TEST(CheckLines, AByteOrderMarkMeansUtf16OnlyWhenTheTextReadsSo)
{
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    struct row {
        const char* what;
        algorithm a;
        std::string head;
        bool test_lines;
        text_encoding expected;
    };
    // A mark counts as UTF-16 only when the text reads as lines that way; bytes that form CR LF
    // lines when read as UTF-8 are taken as UTF-8.
    const row rows[] = {
        {"UTF-16 LE .sfv", alg_sfv, "\xFF\xFE" + to_utf16("a 12345678\r\nb 12345678\r\n", false), true, text_utf16le},
        {"UTF-16 BE .sfv", alg_sfv, "\xFE\xFF" + to_utf16("a 12345678\r\n", true), true, text_utf16be},
        {"UTF-16 LE .md5", alg_md5, "\xFF\xFE" + to_utf16(md5 + " x\r\n", false), true, text_utf16le},
        {"UTF-16 comment first", alg_sfv, "\xFF\xFE" + to_utf16("; made by hand\r\nx 12345678\r\n", false), true,
         text_utf16le},
        {"UTF-16 mark alone", alg_sfv, "\xFF\xFE", true, text_utf16le},
        {"quillmar's .sfv, first name FF FE", alg_sfv, "\xFF\xFE" "ab 3610a686\r\nzz 8cdc1683\r\n", true, text_utf8},
        {"quillmar's .sfv, first name FE FF", alg_sfv, "\xFE\xFF" "ab 3610a686\r\n", true, text_utf8},
        {"one line without its end", alg_sfv, "\xFF\xFE" "ab 3610a686", true, text_utf8},
        {"LF line ends", alg_sfv, "\xFF\xFE" "ab 3610a686\nzz 8cdc1683\n", true, text_utf8},
        {"read by neither: the mark decides", alg_sfv, "\xFF\xFE" "no digest here\r\n", true, text_utf16le},
        {"no line test: the mark decides", alg_sfv, "\xFF\xFE" "ab 3610a686\r\n", false, text_utf16le},
        {"no mark", alg_sfv, "ab 3610a686\r\n", true, text_utf8},
    };
    for (const row& r : rows) {
        algorithm a = r.a;
        // The algorithm is copied into a local so that its address can serve as reads_as's
        // context.
        EXPECT_EQ(choose_encoding(r.head.data(), r.head.size(), r.test_lines ? reads_as : nullptr, &a), r.expected)
            << r.what;
    }
}

// A file of its own holding the given bytes, opened to read.
class TextFile : public testing::Test {
protected:
    std::filesystem::path folder;
    std::basic_string<pchar> path;
    plat_handle file = invalid_handle;
    digest_text text = {};

    void SetUp() override
    {
        // long_path_buffer is a global shared by every test, so it is allocated only once.
        if (!long_path_buffer)
            long_path_buffer = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
        // A steady-clock stamp gives each run a folder of its own.
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        folder = std::filesystem::temp_directory_path() / ("quillmar-text-" + std::to_string(stamp));
        std::filesystem::create_directories(folder);
    }

    void TearDown() override
    {
        // The handle is closed before the folder is removed.
        if (file != invalid_handle)
            plat_file_close(file);
        text_release(&text);
        std::filesystem::remove_all(folder);
    }

    void open_with(const std::string& bytes)
    {
        // The temporary stream is flushed and closed at the end of this statement, before the file
        // is opened.
        std::ofstream(folder / "F.md5", std::ios::binary) << bytes;
        path = (folder / "F.md5").native();
        // The open gets both the plain path and its long form, which to_long_path writes into
        // long_path_buffer.
        to_long_path(path.c_str(), long_path_buffer);
        file = plat_file_open_own({nullptr, path.c_str(), long_path_buffer});
        ASSERT_NE(file, invalid_handle);
    }
};

TEST_F(TextFile, Utf16TextSplitsIntoLinesOnItsOwnLineEnds)
{
    // Names of U+0A41 and U+0D0A, whose units hold the bytes 0A and 0D 0A,
    // and U+1D11E, a surrogate pair; enough lines to pass one read's 64 KiB,
    // with a pair cut by it.
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    const std::string name = "\xE0\xA9\x81\xE0\xB4\x8A\xF0\x9D\x84\x9E";
    for (bool big_endian : {false, true}) {
        std::string utf8;
        size_t lines = 0;
        std::string units;
        for (size_t pad = 0; units.size() < 70000; pad++) {
            // The first line's length moves the pair of some later line onto the read's end.
            utf8 = md5 + " " + std::string(pad, 'p') + "\r\n";
            lines = 1;
            while (utf8.size() < 3 * 70000 / 4) {
                utf8 += md5 + " " + name + name + std::to_string(lines) + "\r\n";
                lines++;
            }
            units = (big_endian ? "\xFE\xFF" : "\xFF\xFE") + to_utf16(utf8, big_endian);
            // The unit at byte offset 65534 (the mark included) is the last one in the first 64
            // KiB read; its high byte is at 65535 in LE and 65534 in BE, and a value of D8–DB
            // means a pair is split across the read.
            unsigned high = big_endian ? static_cast<unsigned char>(units[65534]) : static_cast<unsigned char>(units[65535]);
            if (high >= 0xD8 && high < 0xDC)
                break;
            // Clearing units keeps the loop going with one more byte of padding.
            units.clear();
        }
        ASSERT_GT(units.size(), 70000u) << "no pair cut by the first read";
        // The names put a CR LF byte pair in BE (U+0D0A) or LF CR in LE (0A 0D) inside a line,
        // which a byte-level split would wrongly end there.
        ASSERT_NE(units.find(big_endian ? "\r\n" : "\n\r"), std::string::npos);
        open_with(units);
        algorithm a = alg_md5;
        text_encoding encoding = text_utf8;
        size_t counted = 0;
        // load_text reports the encoding it chose and how many lines it read.
        ASSERT_EQ(load_text(&text, file, reads_as, &a, &encoding, &counted), load_whole);
        EXPECT_EQ(encoding, big_endian ? text_utf16be : text_utf16le);
        // The count includes the padding line, since lines starts at 1.
        EXPECT_EQ(counted, lines);
        // The loaded text is the UTF-8 form, without the mark.
        EXPECT_EQ(std::string(text.bytes, text.length), utf8);
        plat_file_close(file);
        // Resetting the handle keeps the next pass and TearDown from closing it again.
        file = invalid_handle;
    }
}

TEST_F(TextFile, AUtf16LinePastTheBoundIsHeldAsNoDigestLine)
{
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    // The middle line is longer than longest_line allows.
    std::string utf8 = md5 + " a\r\n" + md5 + " " + std::string(longest_line, 'x') + "\r\n" + md5 + " b\r\n";
    open_with("\xFF\xFE" + to_utf16(utf8, false));
    algorithm a = alg_md5;
    text_encoding encoding = text_utf8;
    size_t counted = 0;
    ASSERT_EQ(load_text(&text, file, reads_as, &a, &encoding, &counted), load_whole);
    EXPECT_EQ(counted, 3u);
    // The overlong line is held as a single zero byte and an LF, with no CR; it still counts as a
    // line, and its neighbours load intact.
    EXPECT_EQ(std::string(text.bytes, text.length), md5 + " a\r\n" + std::string(1, '\0') + "\n" + md5 + " b\r\n");
}

}  // namespace
