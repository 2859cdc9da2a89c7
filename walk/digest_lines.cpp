/*
 * Parses and converts the text of digest files. UTF-16 text, detected by its byte-order mark, is
 * converted to UTF-8, and next_line splits the text into lines, each of which parse_digest_line
 * reads. Parsed lines point into the line's own buffer, which GNU unescaping may have rewritten in
 * place. When a line can be read two ways it is marked two_forms, and take_two_character_form
 * switches it to the second reading once that is chosen. hex_matches compares parsed digits with a
 * computed digest, and the two converters carry bytes that are not valid UTF-8 across as the lone
 * surrogates DC80-DCFF.
 */
#include "digest_lines.h"
#include <cstring>

size_t hex_length(algorithm a)
{
    return 2 * algorithms[a].digest_size;
}

size_t bom_length(const char* text, size_t length)
{
    return length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

text_encoding text_encoding_of(const char* text, size_t length)
{
    if (length >= 2 && text[0] == '\xFF' && text[1] == '\xFE')
        return text_utf16le;
    if (length >= 2 && text[0] == '\xFE' && text[1] == '\xFF')
        return text_utf16be;
    return text_utf8;
}

size_t utf8_room(size_t length)
{
    // Each 2-byte unit gives at most 3 UTF-8 bytes, and a surrogate pair gives 4 bytes from 4. The
    // 2 covers the '\n' and 0 added after an odd last byte. For example, 5 bytes need 2*3+2 = 8.
    return length / 2 * 3 + 2;
}

static unsigned unit_at(const char* text, size_t i, bool big_endian)
{
    unsigned first = static_cast<unsigned char>(text[i]);
    unsigned second = static_cast<unsigned char>(text[i + 1]);
    // For example, the bytes 41 00 read little-endian give 0x0041.
    return big_endian ? first << 8 | second : second << 8 | first;
}

static size_t put_utf8(char* out, unsigned c)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | c >> 12);
        out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

size_t utf16_to_utf8(const char* text, size_t length, bool big_endian, char* out)
{
    size_t n = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        unsigned c = unit_at(text, i, big_endian);
        // A high surrogate joins with the next unit only when two more whole bytes remain. For
        // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < length) {
            unsigned low = unit_at(text, i + 2, big_endian);
            if (low >= 0xDC00 && low < 0xE000) {
                n += put_utf8(out + n, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // utf8_to_utf16 maps only bytes 80-FF this way, because bytes below 0x80 always form valid
        // sequences.
        if (c >= 0xDC80 && c < 0xDD00)
            out[n++] = static_cast<char>(c - 0xDC00);  // a byte no UTF-8 sequence began with
        else
            n += put_utf8(out + n, c);
    }
    // An odd trailing byte is dropped. A line end is added if needed, then a line holding only a 0
    // byte.
    if (i < length) {
        // Half a character: the text was cut short.
        if (n == 0 || out[n - 1] != '\n')
            out[n++] = '\n';
        out[n++] = 0;
    }
    return n;
}

static size_t put_unit(char* out, unsigned c, bool big_endian)
{
    out[big_endian ? 0 : 1] = static_cast<char>(c >> 8);
    out[big_endian ? 1 : 0] = static_cast<char>(c & 0xFF);
    return 2;
}

// Length of the valid UTF-8 sequence at text[i] and its code point, or 0.
static size_t utf8_sequence(const unsigned char* s, size_t left, unsigned* code)
{
    unsigned c = s[0];
    // Lead bytes C0 and C1 (always overlong), F5 and above (past U+10FFFF) and continuation bytes
    // 80-BF start no sequence.
    size_t count = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (count == 0 || count > left)
        return 0;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    c &= count == 1 ? 0x7F : 0x7F >> count;
    for (size_t k = 1; k < count; k++) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (s[k] & 0x3F);
    }
    // Overlong forms, encoded surrogates and code points past U+10FFFF are no UTF-8.
    if ((count == 3 && (c < 0x800 || (c >= 0xD800 && c < 0xE000))) || (count == 4 && (c < 0x10000 || c > 0x10FFFF)))
        return 0;
    *code = c;
    return count;
}

size_t utf8_to_utf16(const char* text, size_t length, bool big_endian, char* out)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    for (size_t i = 0; i < length;) {
        unsigned c = 0;
        size_t count = utf8_sequence(s + i, length - i, &c);
        if (count == 0) {
            // One invalid byte is taken at a time, so E9 becomes DCE9, and utf16_to_utf8 restores
            // it.
            c = 0xDC00 + s[i];
            count = 1;
        }
        i += count;
        // A code point above FFFF is split into a surrogate pair, so 0x1F600 becomes D83D DE00.
        if (c >= 0x10000) {
            n += put_unit(out + n, 0xD800 + ((c - 0x10000) >> 10), big_endian);
            c = 0xDC00 + ((c - 0x10000) & 0x3FF);
        }
        n += put_unit(out + n, c, big_endian);
    }
    return n;
}

bool next_line(char* text, size_t length, size_t* position, char** line, size_t* line_length)
{
    size_t start = *position;
    // Text ending in LF therefore gives no empty last line.
    if (start >= length)
        return false;
    const char* end = static_cast<const char*>(memchr(text + start, '\n', length - start));
    size_t stop = end ? static_cast<size_t>(end - text) : length;
    *position = end ? stop + 1 : length;
    if (stop > start && text[stop - 1] == '\r')
        stop--;
    *line = text + start;
    *line_length = stop - start;
    return true;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static bool all_hex(const char* s, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (hex_value(s[i]) < 0)
            return false;
    return true;
}

static bool is_blank(const char* line, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (line[i] != ' ' && line[i] != '\t')
            return false;
    return true;
}

// True when the line starts with a digest and one space, and more follows.
static bool has_digest(algorithm a, const char* line, size_t length, size_t p)
{
    size_t n = hex_length(a);
    // At least one name character must follow the space. For MD5 at p = 0, that means 34 bytes or
    // more.
    return length >= p + n + 2 && all_hex(line + p, n) && line[p + n] == ' ';
}

// The names tag lines give each algorithm (GNU and BSD, RHash, OpenSSL 3).
static const char* const tag_names[alg_count][4] = {
    {nullptr},
    {"MD5", nullptr},
    {"SHA1", "SHA-1", nullptr},
    {"SHA256", "SHA-256", "SHA2-256", nullptr},
    {"SHA512", "SHA-512", "SHA2-512", nullptr},
};

static bool is_tag(algorithm a, const char* text, size_t length)
{
    // Each row is ended by null and indexed by the algorithm, so an algorithm whose row starts
    // with null has no tag.
    for (const char* const* t = tag_names[a]; *t; t++) {
        size_t i = 0;
        // Clearing bit 0x20 turns a lowercase letter in the text into uppercase, so "sha256"
        // matches "SHA256". The listed names have no lowercase letters.
        while (i < length && (*t)[i] && ((*t)[i] == text[i] || (*t)[i] == (text[i] & ~0x20)))
            i++;
        if (i == length && !(*t)[i])
            return true;
    }
    return false;
}

// Reads "TAG (name) = hex" or "TAG(name)= hex" from p on into out; false when
// the line is none of them.
static bool parse_tag_line(algorithm a, char* line, size_t length, size_t p, digest_line* out)
{
    size_t n = hex_length(a);
    const char* paren = static_cast<const char*>(memchr(line + p, '(', length - p));
    // The line must end in exactly the hex digits, with room before them for "(", at least one
    // name byte and the closing text.
    if (!paren || length < n + 4 || !all_hex(line + length - n, n))
        return false;
    size_t open = static_cast<size_t>(paren - line);
    size_t tag_end = open;
    // Spaces before '(' are ignored for matching, so "MD5 (" matches "MD5", but the stored tag
    // keeps them.
    while (tag_end > p && line[tag_end - 1] == ' ')
        tag_end--;
    // A tag of 24 or more bytes, spaces included, is refused, since line_form's 24-byte tag field
    // could not hold it with its zero.
    if (!is_tag(a, line + p, tag_end - p) || open - p >= 24)
        return false;
    size_t end = length - n;
    // The OpenSSL ending is tried first. length >= n+4 keeps these compares inside the line.
    bool openssl = memcmp(line + end - 3, ")= ", 3) == 0;
    if (!openssl && (end < 4 || memcmp(line + end - 4, ") = ", 4) != 0))
        return false;
    size_t close = end - (openssl ? 3 : 4);
    // Rejects an empty name between the parentheses.
    if (close <= open + 1)
        return false;
    *out = {line + open + 1, close - open - 1, line + end, false, reading_gnu, false, line + p, open - p, openssl};
    return true;
}

// Undoes GNU's escapes ("\\", "\n", "\r") in place; false on any other escape.
static bool unescape(char* name, size_t* length)
{
    size_t out = 0;
    for (size_t i = 0; i < *length; i++) {
        char c = name[i];
        if (c == '\\') {
            // A backslash at the very end escapes nothing.
            if (++i == *length)
                return false;
            c = name[i] == '\\' ? '\\' : name[i] == 'n' ? '\n' : name[i] == 'r' ? '\r' : 0;
            if (!c)
                return false;
        }
        name[out++] = c;
    }
    *length = out;
    // An escaped name that turns out empty is refused.
    return out > 0;
}

// A .sfv line: "name crc", the name holding any spaces, the CRC after the last one.
static line_kind parse_sfv_line(char* line, size_t length, digest_line* out)
{
    size_t n = hex_length(alg_sfv);
    size_t name_length = length;
    // This scans back to the last space, so "my file.bin 1a2b3c4d" gives the 11-byte name "my
    // file.bin".
    while (name_length > 0 && line[name_length - 1] != ' ')
        name_length--;
    // A value below 2 means there is no space, or the only space comes first and the name would be
    // empty.
    if (name_length < 2)
        return line_bad;
    name_length--;
    const char* space = line + name_length;
    if (length - name_length - 1 != n || !all_hex(space + 1, n))
        return line_bad;
    *out = {line, name_length, space + 1, false, reading_gnu, false, nullptr, 0, false};
    return line_digest;
}

// md5sum ./* writes "./name": the file name of this folder.
static void drop_dot_slash(const char** name, size_t* length)
{
    // At least one character always remains, so "./" alone is kept and "././a" becomes "a".
    while (*length > 2 && (*name)[0] == '.' && (*name)[1] == '/') {
        *name += 2;
        *length -= 2;
    }
}

static line_kind parse_line(algorithm a, char* line, size_t length, digest_line* out, bool first_with_bom);

line_kind parse_digest_line(algorithm a, char* line, size_t length, digest_line* out, bool first_with_bom)
{
    line_kind kind = parse_line(a, line, length, out, first_with_bom);
    // In a two-form line, the "./" prefix is dropped only when the second reading is taken.
    if (kind == line_digest && !out->two_forms)
        drop_dot_slash(&out->name, &out->name_length);
    return kind;
}

static line_kind parse_line(algorithm a, char* line, size_t length, digest_line* out, bool first_with_bom)
{
    if (is_blank(line, length))
        return line_skip;
    size_t n = hex_length(a);
    if (algorithms[a].name_first) {
        // Both readings are kept only when each yields a digest line. The reading that keeps the
        // mark's bytes in the name becomes the first.
        if (first_with_bom) {
            // A name that begins with the mark's bytes, or a mark before the line.
            line_kind without = parse_line(a, line + 3, length - 3, out, false);
            digest_line with;
            if (without != line_digest || parse_sfv_line(line, length, &with) != line_digest)
                return without;
            *out = with;
            out->two_forms = true;
            out->second = reading_bom;
            return line_digest;
        }
        line_kind kind = parse_sfv_line(line, length, out);
        // Lines not starting with ';' or '#' are returned as parsed, including line_bad.
        if (line[0] != ';' && line[0] != '#')
            return kind;
        // SFV readers take it for a comment; it may name an entry of the folder.
        if (kind != line_digest)
            return line_skip;
        out->two_forms = true;
        out->second = reading_comment;
        return line_digest;
    }
    // GNU passes over leading blanks.
    size_t p = 0;
    while (p < length && (line[p] == ' ' || line[p] == '\t'))
        p++;
    // is_blank above guarantees a non-blank byte exists, so p is below length here.
    if (line[p] == '#')
        return line_skip;
    bool escaped = line[p] == '\\';  // GNU escapes only its own lines
    if (escaped)
        p++;
    // A line that does not begin with a digest can still be a tag line.
    if (!has_digest(a, line, length, p)) {
        if (!parse_tag_line(a, line, length, p, out))
            return line_bad;
        out->escaped = escaped;
        if (escaped && !unescape(const_cast<char*>(out->name), &out->name_length))
            return line_bad;
        return line_digest;
    }
    size_t name_start = p + n + 1;
    char c = line[name_start];
    // "hex  a" reads first as the name " a" and, in GNU's form, as "a". At least one character
    // must follow the mode character.
    bool gnu_like = (c == ' ' || c == '*') && length > name_start + 1;
    // An escaped line is certainly GNU's own, so the mode character is skipped at once and no
    // second reading is kept.
    if (escaped && gnu_like)
        name_start++;
    size_t name_length = length - name_start;
    if (escaped && !unescape(line + name_start, &name_length))
        return line_bad;
    *out = {line + name_start, name_length, line + p, gnu_like && !escaped, reading_gnu, escaped, nullptr, 0, false};
    return line_digest;
}

void take_two_character_form(digest_line* line)
{
    if (!line->two_forms)
        return;
    // A comment reading keeps its full name. GNU's reading drops the mode character, and the
    // byte-order-mark reading drops the mark's three bytes.
    size_t skip = line->second == reading_gnu ? 1 : line->second == reading_bom ? 3 : 0;
    line->name += skip;
    line->name_length -= skip;
    line->two_forms = false;
    drop_dot_slash(&line->name, &line->name_length);
}

bool hex_matches(algorithm a, const char* hex, const uint8_t* digest)
{
    // Digits are compared in the same nibble order format_line writes them, with case ignored by
    // hex_value, so 0x1A2B3C4D matches "1A2b3c4d".
    if (a == alg_sfv) {
        uint32_t crc;
        memcpy(&crc, digest, 4);
        for (int i = 0; i < 8; i++)
            if (hex_value(hex[i]) != static_cast<int>((crc >> (28 - 4 * i)) & 0xF))
                return false;
        return true;
    }
    for (uint32_t i = 0; i < algorithms[a].digest_size; i++)
        if (hex_value(hex[2 * i]) != digest[i] >> 4 || hex_value(hex[2 * i + 1]) != (digest[i] & 0xF))
            return false;
    return true;
}
