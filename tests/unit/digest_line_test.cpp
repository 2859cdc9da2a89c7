// The line grammar both ways: lines formatted in every form, lines of every writer parsed.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "digest_line.h"

namespace {

// Formats one line behind text already in the buffer: only the line is added.
std::string line_of(algorithm a, digest_value digest, const std::string& name, const line_form& form = quillmar_form)
{
    digest_text out = {};
    text_append(&out, "before", 6);
    size_t length = format_line(a, digest, name.data(), name.size(), form, &out);
    EXPECT_EQ(out.length, 6 + length);
    EXPECT_EQ(std::string(out.bytes, 6), "before");
    std::string line(out.bytes + 6, length);
    text_release(&out);
    return line;
}

TEST(DigestLines, FormatsOfTheFiveAlgorithms)
{
    uint8_t digest[64];
    for (int i = 0; i < 64; i++)
        digest[i] = static_cast<uint8_t>(i * 17 + 10);
    EXPECT_EQ(line_of(alg_sfv, {0x0000BEEF, nullptr}, "check.txt"), "check.txt 0000beef\r\n");
    uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(line_of(alg_md5, {0, empty_md5}, "empty"), "d41d8cd98f00b204e9800998ecf8427e empty\r\n");
    std::string sha1 = line_of(alg_sha1, {0, digest}, "a b");
    EXPECT_EQ(sha1.substr(0, 6), "0a1b2c");
    EXPECT_EQ(sha1.substr(40), " a b\r\n");
}

TEST(DigestLines, AddedLinesTakeTheFilesOwnForm)
{
    uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    struct {
        algorithm a;
        digest_value digest;
        line_form form;
        std::string line;
    } cases[] = {
        {alg_md5, {0, empty_md5}, {"  ", false, "\n", {}, false}, "d41d8cd98f00b204e9800998ecf8427e  empty\n"},
        {alg_md5, {0, empty_md5}, {" *", false, "\r\n", {}, false}, "d41d8cd98f00b204e9800998ecf8427e *empty\r\n"},
        {alg_md5, {0, empty_md5}, {" ", true, "\n", {}, false}, "D41D8CD98F00B204E9800998ECF8427E empty\n"},
        // tag lines as GNU, RHash and OpenSSL write them
        {alg_md5, {0, empty_md5}, {" ", false, "\n", "MD5 ", false}, "MD5 (empty) = d41d8cd98f00b204e9800998ecf8427e\n"},
        {alg_md5, {0, empty_md5}, {" ", false, "\n", "MD5   ", false}, "MD5   (empty) = d41d8cd98f00b204e9800998ecf8427e\n"},
        {alg_md5, {0, empty_md5}, {" ", true, "\r\n", "MD5", true}, "MD5(empty)= D41D8CD98F00B204E9800998ECF8427E\r\n"},
        // .sfv lines keep their one space whatever the separator
        {alg_sfv, {0x0000BEEF, nullptr}, {"  ", true, "\n", {}, false}, "empty 0000BEEF\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(line_of(c.a, c.digest, "empty", c.form), c.line);
}

TEST(DigestLines, LengthIsNamePlusTheAlgorithmsOverheadHoweverLongTheName)
{
    uint8_t digest[64] = {};
    size_t overhead[alg_count] = {11, 35, 43, 67, 131};
    for (size_t n : {0, 1, 128, 129, 249, 255, 765, 5000}) {
        std::string name(n, 'n');
        for (int a = 0; a < alg_count; a++) {
            std::string line = line_of(static_cast<algorithm>(a), {0, digest}, name);
            EXPECT_EQ(line.size(), n + overhead[a]) << a << " " << n;
            EXPECT_NE(line.find(name), std::string::npos);
        }
    }
}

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
    take_second_reading(&out);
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
        // a .sfv comment that holds a name and a CRC may be a file's line: the folder chooses its reading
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

TEST(CheckLines, HexComparedWithoutCase)
{
    uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_TRUE(hex_matches(alg_md5, md5_hex.c_str(), {0, empty_md5}));
    EXPECT_TRUE(hex_matches(alg_md5, "D41D8CD98F00B204E9800998ECF8427E", {0, empty_md5}));
    empty_md5[15] ^= 1;
    EXPECT_FALSE(hex_matches(alg_md5, md5_hex.c_str(), {0, empty_md5}));
    EXPECT_TRUE(hex_matches(alg_sfv, "0000BeEf", {0x0000BEEF, nullptr}));
    EXPECT_FALSE(hex_matches(alg_sfv, "beef0000", {0x0000BEEF, nullptr}));
}

}  // namespace
