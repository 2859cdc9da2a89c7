// A digest file's bytes: reading its whole text, converting UTF-16 text and splitting lines.
#include "digest_text.h"
#include <cstring>
#include "base.h"

bool text_reserve(digest_text* t, size_t size, size_t keep)
{
    if (size <= t->capacity)
        return true;
    char* bytes = static_cast<char*>(mem_try_alloc(size));
    if (!bytes)
        return false;
    if (keep)
        memcpy(bytes, t->bytes, keep);
    mem_free(t->bytes);
    t->bytes = bytes;
    t->capacity = size;
    return true;
}

void text_append(digest_text* t, const char* bytes, size_t length)
{
    if (t->length + length > t->capacity) {
        size_t capacity = 2 * (t->length + length) + 4096;
        t->bytes = static_cast<char*>(mem_grow(t->bytes, t->length, capacity));
        t->capacity = capacity;
    }
    memcpy(t->bytes + t->length, bytes, length);
    t->length += length;
}

void text_release(digest_text* t)
{
    mem_free(t->bytes);
    *t = {};
}

// Room for one line converted from UTF-16 for choose_encoding's test.
const size_t utf8_line_room = 3 * longest_line + 8;

// Where load_text is in the lines it keeps.
struct line_keeper {
    size_t line_start;  // where the line in hand begins in the kept text
    bool cut;           // the line in hand passed longest_line: the rest of it is dropped
    size_t counted;     // lines that may be digest lines: more than a line end
    bool content;       // the line in hand holds more than a CR so far
};

// Appends n bytes of UTF-8 text from source (which may be t's own room
// right after its text) to t, keeping each line until it passes the bound;
// the rest of a line that passed it is dropped up to its line end. t has
// room for n more bytes.
static void keep_lines(digest_text* t, const char* source, size_t n, line_keeper* k)
{
    char* text = t->bytes;
    size_t out = t->length;
    for (size_t i = 0; i < n;) {
        const char* lf = static_cast<const char*>(memchr(source + i, '\n', n - i));
        size_t stop = lf ? static_cast<size_t>(lf - source) : n;
        if (!k->cut) {
            size_t count = stop - i;
            memmove(text + out, source + i, count);
            k->content = k->content || count > 1 || (count == 1 && source[i] != '\r');
            out += count;
            if (out - k->line_start > longest_line) {
                text[k->line_start] = 0;  // no digest line begins with a 0 byte
                out = k->line_start + 1;
                k->cut = true;
            }
        }
        i = stop;
        if (lf) {
            text[out++] = '\n';
            i++;
            k->line_start = out;
            k->cut = false;
            k->counted += k->content;
            k->content = false;
        }
    }
    t->length = out;
}

// Reads until size bytes are in or the file ends; false when a read fails.
static bool read_full(plat_handle file, char* buffer, uint32_t size, uint32_t* got)
{
    *got = 0;
    while (*got < size) {
        uint32_t part = 0;
        if (!plat_file_read(file, buffer + *got, size - *got, &part))
            return false;
        if (part == 0)
            break;
        *got += part;
    }
    return true;
}

// Converts whole UTF-16 units to UTF-8 at out, a high surrogate with its
// low one; unless last, a trailing odd byte or high surrogate is left for
// the next part. *used receives the bytes converted.
static size_t convert_units(const char* text, size_t length, bool big_endian, char* out, bool last, size_t* used);

// Makes room for want more bytes after t's text, doubling as it grows so
// that a growing file's text is copied little; false when it cannot be had.
static bool room_for(digest_text* t, size_t want)
{
    size_t need = t->length + want;
    if (need < t->length || need >= 0x80000000u)
        return false;
    return text_reserve(t, need > t->capacity ? 2 * need : need, t->length);
}

text_load load_text(digest_text* t, plat_handle file, line_test reads, void* context, text_encoding* encoding,
                    size_t* lines)
{
    const uint32_t chunk = 65536;
    t->length = 0;
    line_keeper keeper = {};
    uint64_t size = 0;
    bool sized = plat_file_size(file, &size) && size < 0x80000000u - chunk;
    // The file's head decides its encoding before any of it is kept.
    char* raw = static_cast<char*>(mem_try_alloc(chunk));
    if (!raw)
        return load_too_big;
    uint32_t got = 0;
    if (!read_full(file, raw, chunk, &got)) {
        mem_free(raw);
        return load_unreadable;
    }
    *encoding = choose_encoding(raw, got, reads, context);
    text_load result = load_whole;
    if (*encoding == text_utf8) {
        // As large as the file, and room for the read that finds its end: the
        // text is read in place, no copies unless the file grows.
        if (sized)
            text_reserve(t, static_cast<size_t>(size) + chunk, 0);
        if (!room_for(t, got)) {
            mem_free(raw);
            return load_too_big;
        }
        keep_lines(t, raw, got, &keeper);
        mem_free(raw);
        while (got != 0) {
            if (!room_for(t, chunk))
                return load_too_big;
            if (!plat_file_read(file, t->bytes + t->length, chunk, &got))
                return load_unreadable;
            keep_lines(t, t->bytes + t->length, got, &keeper);
        }
    } else {
        // Each part is converted into the text's own room and kept there:
        // the file's UTF-16 bytes are never held whole. The room the UTF-8
        // may take is asked for at once; only what the text fills is used.
        bool big_endian = *encoding == text_utf16be;
        if (sized)
            text_reserve(t, utf8_room(static_cast<size_t>(size)) + chunk, 0);
        size_t held = got;   // raw bytes not converted yet
        size_t skip = 2;     // the byte-order mark
        for (;;) {
            bool last = got == 0;
            size_t used = 0;
            if (!room_for(t, utf8_room(held))) {
                result = load_too_big;
                break;
            }
            size_t n = convert_units(raw + skip, held - skip, big_endian, t->bytes + t->length, last, &used);
            keep_lines(t, t->bytes + t->length, n, &keeper);
            if (last)
                break;
            held -= skip + used;
            memmove(raw, raw + skip + used, held);
            skip = 0;
            if (!plat_file_read(file, raw + held, static_cast<uint32_t>(chunk - held), &got)) {
                result = load_unreadable;
                break;
            }
            held += got;
        }
        mem_free(raw);
        if (result != load_whole)
            return result;
    }
    // Names and digests are 32-bit offsets into the text.
    if (t->length >= 0x80000000u)
        return load_too_big;
    *lines = keeper.counted + keeper.content;
    return load_whole;
}

text_encoding choose_encoding(const char* head, size_t length, line_test reads, void* context)
{
    text_encoding marked = text_encoding_of(head, length);
    if (marked == text_utf8 || !reads)
        return marked;
    char line[utf8_line_room];
    // The first line read as UTF-8: up to its first LF byte, one CR before it left out.
    const char* lf = static_cast<const char*>(memchr(head, '\n', length));
    size_t n = lf ? static_cast<size_t>(lf - head) : length;
    if (n && head[n - 1] == '\r')
        n--;
    if (n > longest_line)
        return marked;
    memcpy(line, head, n);
    if (!reads(line, n, context))
        return marked;
    // The first line read as UTF-16: up to its first LF unit.
    bool big_endian = marked == text_utf16be;
    size_t units = 2;
    while (units + 1 < length && units < 2 + 2 * longest_line &&
           (head[units + (big_endian ? 1 : 0)] != '\n' || head[units + (big_endian ? 0 : 1)] != 0))
        units += 2;
    size_t used = 0;
    n = convert_units(head + 2, units - 2, big_endian, line, false, &used);
    if (n && line[n - 1] == '\r')
        n--;
    bool as_utf16 = n <= longest_line && reads(line, n, context);
    return as_utf16 ? marked : text_utf8;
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
    return length / 2 * 3 + 2;
}

static unsigned unit_at(const char* text, size_t i, bool big_endian)
{
    unsigned first = static_cast<unsigned char>(text[i]);
    unsigned second = static_cast<unsigned char>(text[i + 1]);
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

static size_t convert_units(const char* text, size_t length, bool big_endian, char* out, bool last, size_t* used)
{
    size_t n = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        unsigned c = unit_at(text, i, big_endian);
        if (c >= 0xD800 && c < 0xDC00) {
            if (i + 3 >= length && !last)
                break;  // its low surrogate may come with the next part
            if (i + 3 < length) {
                unsigned low = unit_at(text, i + 2, big_endian);
                if (low >= 0xDC00 && low < 0xE000) {
                    n += put_utf8(out + n, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                    i += 2;
                    continue;
                }
            }
        }
        if (c >= 0xDC80 && c < 0xDD00)
            out[n++] = static_cast<char>(c - 0xDC00);  // a byte no UTF-8 sequence began with
        else
            n += put_utf8(out + n, c);
    }
    if (i < length && last) {
        // Half a character: the text was cut short.
        if (n == 0 || out[n - 1] != '\n')
            out[n++] = '\n';
        out[n++] = 0;
        i = length;
    }
    *used = i;
    return n;
}

size_t utf16_to_utf8(const char* text, size_t length, bool big_endian, char* out)
{
    size_t used = 0;
    return convert_units(text, length, big_endian, out, true, &used);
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
    size_t count = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (count == 0 || count > left)
        return 0;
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
            c = 0xDC00 + s[i];
            count = 1;
        }
        i += count;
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
