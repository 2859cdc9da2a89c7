#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "digest_lines.h"
#include "listed_files.h"
#include "base.h"

namespace {

const std::string md5_hex = "d41d8cd98f00b204e9800998ecf8427e";

const std::string sha256_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct parsed {
    line_kind kind;
    std::string name;        // the first reading
    std::string other_name;  // the second reading's name: GNU's two-character form, or without a byte-order mark
    char second;             // the line's second reading: 'g' GNU's, 'b' no mark, 'c' a comment; 0 none
};

parsed parse(algorithm a, std::string line, bool first_with_bom = false)
{
    digest_line out = {};
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    line_kind kind = parse_digest_line(a, text.data(), line.size(), &out, first_with_bom);
    if (kind != line_digest)
        return {kind, "", "", 0};
    EXPECT_EQ(std::string(out.hex, hex_length(a)).find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
    std::string name(out.name, out.name_length);
    bool two_forms = out.two_forms;
    char second = !two_forms ? 0 : out.second == reading_gnu ? 'g' : out.second == reading_bom ? 'b' : 'c';
    take_two_character_form(&out);
    EXPECT_FALSE(out.two_forms);
    std::string other = two_forms && second != 'c' ? std::string(out.name, out.name_length) : "";
    if (!two_forms || second == 'c') {
        EXPECT_EQ(std::string(out.name, out.name_length), name) << "a line of one form keeps its name";
    }
    return {kind, name, other, second};
}

TEST(CheckLines, ReadsEveryWritersForm)
{
    struct {
        algorithm a;
        std::string line;
        line_kind kind;
        std::string name;
        std::string other_name;  // empty: no second name
        char second;
    } cases[] = {
        {alg_md5, md5_hex + " empty", line_digest, "empty", "", 0},
        // two spaces or " *": quillmar's line for " two" or "*binary", or GNU's for "two", "binary"
        {alg_md5, md5_hex + "  two spaces", line_digest, " two spaces", "two spaces", 'g'},
        {alg_md5, md5_hex + " *binary", line_digest, "*binary", "binary", 'g'},
        {alg_md5, md5_hex + " **", line_digest, "**", "*", 'g'},
        // one character after the space is a name of its own, in either form
        {alg_md5, md5_hex + "  ", line_digest, " ", "", 0},
        {alg_md5, md5_hex + " *", line_digest, "*", "", 0},
        // GNU passes over leading blanks
        {alg_md5, "  " + md5_hex + "  lead", line_digest, " lead", "lead", 'g'},
        {alg_md5, "\t" + md5_hex + " x", line_digest, "x", "", 0},
        // GNU's escaped form for names with a backslash or a line break: GNU's alone
        {alg_md5, "\\" + md5_hex + "  we\\\\ird", line_digest, "we\\ird", "", 0},
        {alg_md5, "\\" + md5_hex + " *a\\nb", line_digest, "a\nb", "", 0},
        {alg_md5, "\\" + md5_hex + "  x\\ry", line_digest, "x\ry", "", 0},
        {alg_md5, "\\" + md5_hex + "  bad\\x", line_bad, "", "", 0},
        // the BSD tag form (md5sum --tag, rhash --bsd with its padding) and OpenSSL's
        {alg_md5, "MD5 (a b) = " + md5_hex, line_digest, "a b", "", 0},
        {alg_md5, "MD5   (a b) = " + md5_hex, line_digest, "a b", "", 0},
        {alg_md5, "MD5(a b)= " + md5_hex, line_digest, "a b", "", 0},
        {alg_md5, "MD5 (x) = y) = " + md5_hex, line_digest, "x) = y", "", 0},
        {alg_md5, "MD5 ( lead) = " + md5_hex, line_digest, " lead", "", 0},
        {alg_md5, "\\MD5 (back\\\\slash) = " + md5_hex, line_digest, "back\\slash", "", 0},
        {alg_sha256, "SHA256 (x) = " + sha256_hex, line_digest, "x", "", 0},
        {alg_sha256, "SHA2-256(x)= " + sha256_hex, line_digest, "x", "", 0},
        {alg_sha256, "SHA-256 (x) = " + sha256_hex, line_digest, "x", "", 0},
        {alg_md5, "SHA1 (x) = " + md5_hex, line_bad, "", "", 0},
        {alg_md5, "MD5 () = " + md5_hex, line_bad, "", "", 0},
        {alg_md5, "MD5 (x)=" + md5_hex, line_bad, "", "", 0},
        {alg_md5, "MD5 (x) = " + md5_hex.substr(1), line_bad, "", "", 0},
        // md5sum ./* names the folder's own files "./name", in every form
        {alg_md5, md5_hex + "  ./a b", line_digest, " ./a b", "a b", 'g'},
        {alg_md5, md5_hex + " *././a", line_digest, "*././a", "a", 'g'},
        {alg_md5, md5_hex + " ./a", line_digest, "a", "", 0},
        {alg_md5, "\\" + md5_hex + "  ./a\\\\b", line_digest, "a\\b", "", 0},
        {alg_md5, "MD5 (./a) = " + md5_hex, line_digest, "a", "", 0},
        {alg_sfv, "./a cbf43926", line_digest, "a", "", 0},
        {alg_md5, md5_hex + " ./", line_digest, "./", "", 0},
        {alg_md5, md5_hex + " .//a", line_digest, "/a", "", 0},
        // comments
        {alg_md5, "# made by hand", line_skip, "", "", 0},
        {alg_md5, "  # indented", line_skip, "", "", 0},
        {alg_sfv, "check.txt cbf43926", line_digest, "check.txt", "", 0},
        {alg_sfv, "report (final).txt CBF43926", line_digest, "report (final).txt", "", 0},
        {alg_sfv, "ends in space  0000beef", line_digest, "ends in space ", "", 0},
        {alg_sfv, "*star 0000beef", line_digest, "*star", "", 0},
        // a .sfv comment that holds a name and a CRC may be a file's line: the folder settles it
        {alg_sfv, "; a comment 12345678", line_digest, "; a comment", "", 'c'},
        {alg_sfv, "#hash 12345678", line_digest, "#hash", "", 'c'},
        {alg_sfv, "; Generated by cksfv", line_skip, "", "", 0},
        {alg_sfv, ";", line_skip, "", "", 0},
        {alg_sfv, "", line_skip, "", "", 0},
        {alg_md5, "  \t", line_skip, "", "", 0},
        // bad digest lengths and shapes, and lines cut off
        {alg_md5, md5_hex.substr(1) + " short", line_bad, "", "", 0},
        {alg_md5, md5_hex + "0 long", line_bad, "", "", 0},
        {alg_sha1, md5_hex + " md5 in sha1", line_bad, "", "", 0},
        {alg_md5, "g" + md5_hex.substr(1) + " not hex", line_bad, "", "", 0},
        {alg_md5, md5_hex, line_bad, "", "", 0},
        {alg_md5, md5_hex + " ", line_bad, "", "", 0},
        {alg_md5, md5_hex.substr(0, 9), line_bad, "", "", 0},
        {alg_md5, "; " + md5_hex + " comment only in sfv", line_bad, "", "", 0},
        {alg_sfv, "check.txt cbf4392", line_bad, "", "", 0},
        {alg_sfv, "check.txt cbf439260", line_bad, "", "", 0},
        {alg_sfv, " cbf43926", line_bad, "", "", 0},
        {alg_sfv, "nocrc", line_bad, "", "", 0},
        {alg_sfv, "check.txt\tcbf43926", line_bad, "", "", 0},
    };
    for (const auto& c : cases) {
        parsed p = parse(c.a, c.line);
        EXPECT_EQ(p.kind, c.kind) << c.line;
        EXPECT_EQ(p.name, c.name) << c.line;
        EXPECT_EQ(p.other_name, c.other_name) << c.line;
        EXPECT_EQ(p.second, c.second) << c.line;
    }
}

TEST(CheckLines, ASfvsFirstLineAfterAByteOrderMarkReadsBothWays)
{
    const std::string bom = "\xEF\xBB\xBF";
    parsed p = parse(alg_sfv, bom + "name cbf43926", true);
    EXPECT_EQ(p.kind, line_digest);
    EXPECT_EQ(p.name, bom + "name");  // a name that begins with the mark's bytes
    EXPECT_EQ(p.other_name, "name");  // or a mark before the line
    EXPECT_EQ(p.second, 'b');
    // What is a comment or no line without the mark stays so.
    EXPECT_EQ(parse(alg_sfv, bom + "; comment", true).kind, line_skip);
    EXPECT_EQ(parse(alg_sfv, bom + "nocrc", true).kind, line_bad);
}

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

TEST(CheckLines, HexComparedWithoutCase)
{
    uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_TRUE(hex_matches(alg_md5, md5_hex.c_str(), empty_md5));
    EXPECT_TRUE(hex_matches(alg_md5, "D41D8CD98F00B204E9800998ECF8427E", empty_md5));
    empty_md5[15] ^= 1;
    EXPECT_FALSE(hex_matches(alg_md5, md5_hex.c_str(), empty_md5));
    uint32_t crc = 0x0000BEEF;
    EXPECT_TRUE(hex_matches(alg_sfv, "0000BeEf", reinterpret_cast<uint8_t*>(&crc)));
    EXPECT_FALSE(hex_matches(alg_sfv, "beef0000", reinterpret_cast<uint8_t*>(&crc)));
}

// Holds text as algorithm a's digest file's text, where listed_add wants
// names and digests; gives where it lies.
const char* hold_text(listed_folder* f, algorithm a, const std::string& text)
{
    mem_free(f->text[a]);
    f->text[a] = static_cast<char*>(mem_alloc(text.size()));
    f->text_capacity[a] = text.size();
    memcpy(f->text[a], text.data(), text.size());
    return f->text[a];
}

TEST(ListedFiles, MergesAlgorithmsByNameAndFlagsDisagreement)
{
    listed_folder f = {};
    std::vector<std::string> names;
    std::string text = "00000000000000000000000000000000"   // hex_a
                       "0000000000000000000000000000000A"   // hex_b
                       "0000000000000000000000000000000a";  // hex_b in lower case
    std::vector<size_t> at;
    for (int i = 0; i < 5000; i++) {
        names.push_back("file" + std::to_string(i));
        at.push_back(text.size());
        text += names.back();
    }
    const char* md5 = hold_text(&f, alg_md5, text);
    const char* sfv = hold_text(&f, alg_sfv, "file712345678");
    const char* hex_a = md5;
    const char* hex_b = md5 + 32;
    const char* hex_b_lower = md5 + 64;
    for (size_t i = 0; i < names.size(); i++)
        listed_add(&f, alg_md5, {md5 + at[i], names[i].size(), hex_a, false});
    listed_add(&f, alg_sfv, {sfv, 5, sfv + 5, false});
    listed_add(&f, alg_md5, {md5 + at[9], names[9].size(), hex_b, false});
    listed_add(&f, alg_md5, {md5 + at[11], names[11].size(), hex_a, false});
    EXPECT_EQ(f.count, names.size());
    for (const std::string& n : names) {
        listed_file* file = listed_find(&f, n.data(), n.size());
        ASSERT_NE(file, nullptr) << n;
        EXPECT_EQ(std::string(listed_name(&f, file), file->name_length), n);
    }
    EXPECT_EQ(listed_find(&f, "file", 4), nullptr);
    listed_file* seven = listed_find(&f, "file7", 5);
    EXPECT_EQ(std::string(listed_hex(&f, seven, alg_sfv), 8), "12345678");
    EXPECT_EQ(std::string(listed_hex(&f, seven, alg_md5), 32), std::string(hex_a, 32));
    EXPECT_EQ(listed_hex(&f, listed_find(&f, "file8", 5), alg_sfv), nullptr);
    EXPECT_EQ(seven->conflicting, 0u);
    EXPECT_EQ(listed_find(&f, "file9", 5)->conflicting, 1u << alg_md5);
    EXPECT_EQ(listed_find(&f, "file11", 6)->conflicting, 0u);

    // A same digest in another letter case is no disagreement; a name first
    // listed in the .sfv's text is read from there.
    listed_clear(&f);
    EXPECT_EQ(listed_find(&f, "file7", 5), nullptr);
    listed_add(&f, alg_sfv, {sfv, 5, sfv + 5, false});
    listed_add(&f, alg_md5, {md5 + at[7], 5, hex_b, false});
    listed_add(&f, alg_md5, {md5 + at[7], 5, hex_b_lower, false});
    listed_file* again = listed_find(&f, "file7", 5);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(listed_name(&f, again), sfv);
    EXPECT_EQ(again->conflicting, 0u);
    EXPECT_EQ(std::string(listed_hex(&f, again, alg_md5), 32), std::string(hex_b, 32));
    listed_release(&f);
}

}  // namespace
