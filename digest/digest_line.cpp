// The line grammar of digest files: parsing every writer's lines, formatting lines, comparing digests.
#include "digest_line.h"
#include <cstring>
#include "base.h"

size_t hex_length(algorithm a)
{
    // Two hex digits per digest byte: a 32-byte digest gives 64.
    return 2 * algorithms[a].digest_size;
}

// One space between digest and name, lower-case hex, CR LF, no tag, no OpenSSL close.
const line_form quillmar_form = {" ", false, "\r\n", {}, false};

size_t format_line(algorithm a, digest_value digest, const char* name, size_t name_length, const line_form& form,
                   digest_text* out)
{
    const char* hex = form.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t hex_length = 2 * algorithms[a].digest_size;
    // Name-first algorithms (.sfv lines) always take one space, whatever the form says.
    const char* separator = algorithms[a].name_first ? " " : form.separator;
    size_t separator_length = strlen(separator);
    size_t end_length = strlen(form.line_end);
    // A tag line: "<tag>(<name>) = <hex>" or "<tag>(<name>)= <hex>".
    size_t tag_length = algorithms[a].name_first ? 0 : strlen(form.tag);
    const char* close = form.openssl ? ")= " : ") = ";
    if (tag_length)
        separator_length = tag_length + 1 + strlen(close);
    size_t length = hex_length + separator_length + name_length + end_length;
    // Grown to twice the needed size plus 256, keeping the existing bytes: length 100 and a
    // 50-byte line give capacity 556.
    if (out->length + length > out->capacity) {
        size_t capacity = 2 * (out->length + length) + 256;
        out->bytes = static_cast<char*>(mem_grow(out->bytes, out->length, capacity));
        out->capacity = capacity;
    }
    char* p = out->bytes + out->length;
    char digits[2 * max_digest_size];
    if (a == alg_sfv) {
        // The CRC is written most significant nibble first: 0x1A2B3C4D gives "1a2b3c4d".
        for (int i = 0; i < 8; i++)
            digits[i] = hex[(digest.crc >> (28 - 4 * i)) & 0xF];
    } else {
        for (uint32_t i = 0; i < algorithms[a].digest_size; i++) {
            // High nibble first: byte 0x3F gives "3f".
            digits[2 * i] = hex[digest.bytes[i] >> 4];
            digits[2 * i + 1] = hex[digest.bytes[i] & 0xF];
        }
    }
    if (tag_length) {
        memcpy(p, form.tag, tag_length);
        p += tag_length;
        *p++ = '(';
        memcpy(p, name, name_length);
        p += name_length;
        memcpy(p, close, strlen(close));
        p += strlen(close);
        memcpy(p, digits, hex_length);
        p += hex_length;
    } else if (algorithms[a].name_first) {
        memcpy(p, name, name_length);
        p += name_length;
        *p++ = ' ';
        memcpy(p, digits, hex_length);
        p += hex_length;
    } else {
        memcpy(p, digits, hex_length);
        p += hex_length;
        memcpy(p, separator, separator_length);
        p += separator_length;
        memcpy(p, name, name_length);
        p += name_length;
    }
    // No terminator is written. out->length grows by exactly the length computed above.
    memcpy(p, form.line_end, end_length);
    out->length += length;
    return length;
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
    // The digest, one space and at least one more byte: with 32 digits at p = 0 the line needs 34
    // bytes.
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
    for (const char* const* t = tag_names[a]; *t; t++) {
        size_t i = 0;
        // Clearing bit 0x20 of the text's byte turns a lower-case letter into upper case, so
        // "sha-256" matches "SHA-256". Other characters must match exactly.
        while (i < length && (*t)[i] && ((*t)[i] == text[i] || (*t)[i] == (text[i] & ~0x20)))
            i++;
        // Both must end together: "SHA" is no match for "SHA1".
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
    // The last n bytes must be the digest. n + 4 leaves room for '(' and the shortest close, ")=
    // ".
    if (!paren || length < n + 4 || !all_hex(line + length - n, n))
        return false;
    size_t open = static_cast<size_t>(paren - line);
    size_t tag_end = open;
    // Spaces before '(' are left out of the match, so "MD5 (" and "MD5(" both name MD5.
    while (tag_end > p && line[tag_end - 1] == ' ')
        tag_end--;
    // The tag text, spaces included, must fit line_form's 24-byte tag with its terminator.
    if (!is_tag(a, line + p, tag_end - p) || open - p >= 24)
        return false;
    size_t end = length - n;
    // end is at least 4 here, since length >= n + 4.
    bool openssl = memcmp(line + end - 3, ")= ", 3) == 0;
    if (!openssl && (end < 4 || memcmp(line + end - 4, ") = ", 4) != 0))
        return false;
    size_t close = end - (openssl ? 3 : 4);
    // An empty name, as in "MD5 () = hex", makes no digest line.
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
            // A backslash at the end has nothing to escape.
            if (++i == *length)
                return false;
            c = name[i] == '\\' ? '\\' : name[i] == 'n' ? '\n' : name[i] == 'r' ? '\r' : 0;
            if (!c)
                return false;
        }
        // out never passes i, so each byte is read before the in-place copy can overwrite it: a,
        // backslash, n, b (4 bytes) becomes a, newline, b (3).
        name[out++] = c;
    }
    *length = out;
    // A name that unescapes to nothing is rejected.
    return out > 0;
}

// A .sfv line: "name crc", the name holding any spaces, the CRC after the last one.
static line_kind parse_sfv_line(char* line, size_t length, digest_line* out)
{
    size_t n = hex_length(alg_sfv);
    size_t name_length = length;
    // Scans back to just past the last space: "my file.bin 1a2b3c4d" (20 bytes) stops at 12, then
    // 11 after the decrement, leaving the name "my file.bin".
    while (name_length > 0 && line[name_length - 1] != ' ')
        name_length--;
    // Below 2 means no space at all, or a space first with an empty name before it.
    if (name_length < 2)
        return line_bad;
    name_length--;
    const char* space = line + name_length;
    // Exactly hex_length digits must follow the space.
    if (length - name_length - 1 != n || !all_hex(space + 1, n))
        return line_bad;
    *out = {line, name_length, space + 1, false, reading_gnu, false, nullptr, 0, false};
    return line_digest;
}

// md5sum ./* writes "./name": the file name of this folder.
static void drop_dot_slash(const char** name, size_t* length)
{
    // Repeated "./" go too ("././a" becomes "a"), but a name is never cut to nothing: "./" alone
    // stays.
    while (*length > 2 && (*name)[0] == '.' && (*name)[1] == '/') {
        *name += 2;
        *length -= 2;
    }
}

// Declared ahead because parse_digest_line calls it and it calls itself for a .sfv's first line.
static line_kind parse_line(algorithm a, char* line, size_t length, digest_line* out, bool first_with_bom);

line_kind parse_digest_line(algorithm a, char* line, size_t length, digest_line* out, bool first_with_bom)
{
    line_kind kind = parse_line(a, line, length, out, first_with_bom);
    // A two-form line keeps "./" in its first reading; take_second_reading drops it from the
    // second.
    if (kind == line_digest && !out->two_forms)
        drop_dot_slash(&out->name, &out->name_length);
    return kind;
}

static line_kind parse_line(algorithm a, char* line, size_t length, digest_line* out, bool first_with_bom)
{
    // Lines of spaces and tabs only are skipped in every format.
    if (is_blank(line, length))
        return line_skip;
    size_t n = hex_length(a);
    if (algorithms[a].name_first) {
        if (first_with_bom) {
            // A name that begins with the mark's bytes, or a mark before the line.
            line_kind without = parse_line(a, line + 3, length - 3, out, false);
            digest_line with;
            // The mark is the first three bytes. When the line parses both without them and whole,
            // the whole line, mark bytes in its name, is the first reading and the mark-less name
            // the second. Otherwise the mark-less result stands.
            if (without != line_digest || parse_sfv_line(line, length, &with) != line_digest)
                return without;
            *out = with;
            out->two_forms = true;
            out->second = reading_bom;
            return line_digest;
        }
        line_kind kind = parse_sfv_line(line, length, out);
        if (line[0] != ';' && line[0] != '#')
            return kind;
        // SFV readers take it for a comment; it may name an entry of the folder.
        if (kind != line_digest)
            return line_skip;
        // The first reading keeps the ';' or '#' in the name, so the line lists something only
        // when the folder has an entry of that name.
        out->two_forms = true;
        out->second = reading_comment;
        return line_digest;
    }
    // GNU passes over leading blanks.
    size_t p = 0;
    while (p < length && (line[p] == ' ' || line[p] == '\t'))
        p++;
    // is_blank above guarantees a non-blank byte, so p stays inside the line.
    if (line[p] == '#')
        return line_skip;
    bool escaped = line[p] == '\\';  // GNU escapes only its own lines
    if (escaped)
        p++;
    // With no plain digest at p, the tag forms are the last chance.
    if (!has_digest(a, line, length, p)) {
        if (!parse_tag_line(a, line, length, p, out))
            return line_bad;
        out->escaped = escaped;
        // An escaped tag line has its name unescaped in place.
        if (escaped && !unescape(const_cast<char*>(out->name), &out->name_length))
            return line_bad;
        return line_digest;
    }
    // The name starts after the digest and one space.
    size_t name_start = p + n + 1;
    char c = line[name_start];
    // A second space or '*' with more after it allows GNU's reading: in "<hex>  a.txt" the first
    // reading's name is " a.txt", GNU's is "a.txt".
    bool gnu_like = (c == ' ' || c == '*') && length > name_start + 1;
    // An escaped line is GNU's own, so its second character is skipped at once and the line gets
    // one reading.
    if (escaped && gnu_like)
        name_start++;
    size_t name_length = length - name_start;
    if (escaped && !unescape(line + name_start, &name_length))
        return line_bad;
    *out = {line + name_start, name_length, line + p, gnu_like && !escaped, reading_gnu, escaped, nullptr, 0, false};
    return line_digest;
}

void take_second_reading(digest_line* line)
{
    if (!line->two_forms)
        return;
    // GNU's reading drops the ' ' or '*', the mark's reading drops its 3 bytes, and a comment's
    // name stays as read.
    size_t skip = line->second == reading_gnu ? 1 : line->second == reading_bom ? 3 : 0;
    line->name += skip;
    line->name_length -= skip;
    line->two_forms = false;
    // "./" is dropped only now, because parse_digest_line left it in two-form names.
    drop_dot_slash(&line->name, &line->name_length);
}

bool hex_matches(algorithm a, const char* hex, digest_value digest)
{
    // Eight CRC digits, most significant first, in format_line's order.
    if (a == alg_sfv) {
        for (int i = 0; i < 8; i++)
            if (hex_value(hex[i]) != static_cast<int>((digest.crc >> (28 - 4 * i)) & 0xF))
                return false;
        return true;
    }
    for (uint32_t i = 0; i < algorithms[a].digest_size; i++)
        if (hex_value(hex[2 * i]) != digest.bytes[i] >> 4 || hex_value(hex[2 * i + 1]) != (digest.bytes[i] & 0xF))
            return false;
    return true;
}
