// Fuzzes the reading of digest files, the one input quillmar-check and
// quillmar -update take from other programs: the input is a digest file's
// text (UTF-8, or UTF-16 after its mark), read as each of the five kinds. Also writes a line for a name made of
// the input in each form a digest file may use, and reads it back the way the
// folder would choose its reading.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "digest_line.h"
#include "digest_text.h"

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

bool all_hex(const char* s, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (!strchr("0123456789abcdefABCDEF", s[i]) || s[i] == 0)
            return false;
    return true;
}

// The line test the reader gives choose_encoding.
bool line_reads(char* line, size_t length, void* context)
{
    digest_line parsed;
    return parse_digest_line(*static_cast<algorithm*>(context), line, length, &parsed) != line_bad;
}

void read_text(algorithm a, const uint8_t* data, size_t size)
{
    // Exactly the text's bytes on the heap, so that reading past them is seen;
    // UTF-16 text converted as the reader converts it.
    std::vector<char> text(data, data + size);
    text_encoding encoding = choose_encoding(text.data(), size, line_reads, &a);
    if (encoding != text_utf8) {
        std::vector<char> decoded(utf8_room(size - 2));
        size = utf16_to_utf8(text.data() + 2, size - 2, encoding == text_utf16be, decoded.data());
        require(size <= decoded.size(), "the UTF-8 text fits its room");
        text.assign(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(size));
    }
    char* base = text.data();
    size_t position = bom_length(base, size);
    char* line;
    size_t length;
    while (next_line(base, size, &position, &line, &length)) {
        require(line >= base && line + length <= base + size, "a line lies in the text");
        require(memchr(line, '\n', length) == nullptr, "a line holds no line feed");
        digest_line parsed;
        if (parse_digest_line(a, line, length, &parsed) != line_digest)
            continue;
        require(parsed.name >= line && parsed.name + parsed.name_length <= line + length, "the name lies in the line");
        bool gnu = parsed.two_forms && parsed.second == reading_gnu;
        bool bom = parsed.two_forms && parsed.second == reading_bom;
        bool comment = parsed.two_forms && parsed.second == reading_comment;
        require(!gnu || (parsed.name_length >= 2 && (parsed.name[0] == ' ' || parsed.name[0] == '*')),
                "GNU's reading drops a space or '*'");
        require(!bom, "only a .sfv's first line with its mark reads without it");
        require(!comment || (algorithms[a].name_first && (parsed.name[0] == ';' || parsed.name[0] == '#')),
                "only a .sfv line starting with ';' or '#' may be a comment");
        take_second_reading(&parsed);
        require(parsed.name >= line && parsed.name_length > 0 && parsed.name + parsed.name_length <= line + length,
                "the two-character name lies in the line");
        require(parsed.hex >= line && parsed.hex + hex_length(a) <= line + length, "the digest lies in the line");
        require(all_hex(parsed.hex, hex_length(a)), "the digest is hex digits");
        uint8_t digest[max_digest_size] = {};
        hex_matches(a, parsed.hex, {0, digest});
    }
}

// A line written for the name in a file's form must come back as that name
// and digest: in the one-space form when the folder holds the name (the
// writer only writes lines for entries of the folder), and in GNU's
// two-character form when the other reading names nothing there.
void round_trip(algorithm a, const std::string& name, digest_value digest, const line_form& form)
{
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos || name.compare(0, 2, "./") == 0)
        return;  // quillmar writes no line for such a name (no name of an entry begins with "./")
    digest_text formatted = {};
    size_t length = format_line(a, digest, name.data(), name.size(), form, &formatted);
    std::vector<char> buffer(formatted.bytes, formatted.bytes + length);
    text_release(&formatted);
    size_t position = 0;
    char* line;
    size_t line_length;
    require(next_line(buffer.data(), buffer.size(), &position, &line, &line_length), "the line is there");
    require(position == length, "the line is one line");
    digest_line parsed;
    line_kind kind = parse_digest_line(a, line, line_length, &parsed);
    require(kind == line_digest, "the written line is read");
    bool gnu = !algorithms[a].name_first && form.separator[1] && !form.tag[0];
    if (algorithms[a].name_first && (name[0] == ';' || name[0] == '#')) {
        // A comment to SFV readers; quillmar reads it as the entry's line where the folder holds it.
        require(parsed.two_forms && parsed.second == reading_comment, "a ';' or '#' line may be a comment");
    } else if (gnu) {
        // The one-space reading is the name behind one more space or '*': no entry of a folder holding name.
        require(parsed.two_forms, "a GNU line has two readings");
        take_second_reading(&parsed);
    }
    require(std::string(parsed.name, parsed.name_length) == name, "the name comes back as written");
    require(hex_matches(a, parsed.hex, digest), "the digest comes back as written");
}

// Any bytes go to UTF-16 and come back as they were: -update writes names so
// into a UTF-16 digest file, and the reader takes them back.
void utf16_round_trip(const std::string& text)
{
    for (bool big_endian : {false, true}) {
        std::vector<char> units(2 * text.size() + 1);
        size_t length = utf8_to_utf16(text.data(), text.size(), big_endian, units.data());
        require(length <= 2 * text.size() && length % 2 == 0, "the UTF-16 text fits its room");
        std::vector<char> back(utf8_room(length));
        size_t back_length = utf16_to_utf8(units.data(), length, big_endian, back.data());
        require(std::string(back.data(), back_length) == text, "bytes come back from UTF-16 as they were");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t bytes[max_digest_size] = {};
    memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    uint32_t crc;
    memcpy(&crc, bytes, 4);
    digest_value digest = {crc, bytes};
    std::string name(reinterpret_cast<const char*>(data), size);
    utf16_round_trip(name);
    for (int a = 0; a < alg_count; a++) {
        read_text(static_cast<algorithm>(a), data, size);
        static const char* const tags[alg_count] = {"", "MD5 ", "SHA1 ", "SHA256 ", "SHA512"};
        line_form tag = {" ", false, "\n", {}, false};
        line_form openssl = {" ", true, "\r\n", {}, true};
        strcpy(tag.tag, tags[a]);
        strcpy(openssl.tag, tags[a]);
        for (const line_form& form : {quillmar_form, line_form{"  ", false, "\n", {}, false},
                                      line_form{" *", true, "\r\n", {}, false}, tag, openssl})
            round_trip(static_cast<algorithm>(a), name, digest, form);
    }
    return 0;
}
