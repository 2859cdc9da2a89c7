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

// Converts t to UTF-8 when a UTF-16 byte-order mark begins it, the mark left
// out; false when there is no room.
static bool decode_text(digest_text* t, text_encoding* encoding)
{
    *encoding = text_encoding_of(t->bytes, t->length);
    if (*encoding == text_utf8)
        return true;
    size_t room = utf8_room(t->length);
    if (room < t->length)
        return false;
    char* decoded = static_cast<char*>(mem_try_alloc(room));
    if (!decoded)
        return false;
    size_t length = utf16_to_utf8(t->bytes + 2, t->length - 2, *encoding == text_utf16be, decoded);
    mem_free(t->bytes);
    *t = {decoded, length, room};
    return true;
}

text_load load_text(digest_text* t, plat_handle file, text_encoding* encoding, size_t* lines)
{
    const uint32_t chunk = 65536;
    t->length = 0;
    size_t line_start = 0;   // where the line in hand begins in the kept text
    bool cut = false;        // the line in hand passed longest_line: the rest of it is dropped
    size_t counted = 0;      // lines that may be digest lines: more than a line end
    bool content = false;    // the line in hand holds more than a CR so far
    // As large as the file, and room for the read that finds its end: no
    // copies, and no more memory than the text needs unless the file grows.
    uint64_t size = 0;
    if (plat_file_size(file, &size) && size < 0x80000000u - chunk)
        text_reserve(t, static_cast<size_t>(size) + chunk, 0);
    for (;;) {
        // Doubling keeps the copies of a large file's text to twice its size.
        size_t used = t->length;
        size_t want = used + chunk;
        if (want < used || !text_reserve(t, want > t->capacity ? 2 * want : want, used))
            return load_too_big;
        char* text = t->bytes;
        uint32_t got = 0;
        if (!plat_file_read(file, text + used, chunk, &got))
            return load_unreadable;
        if (got == 0)
            break;
        // Keeps each line of the new bytes until it passes the bound; the
        // rest of a line that passed it is dropped up to its line end.
        size_t end = used + got;
        size_t out = used;
        for (size_t i = used; i < end;) {
            const char* lf = static_cast<const char*>(memchr(text + i, '\n', end - i));
            size_t stop = lf ? static_cast<size_t>(lf - text) : end;
            if (!cut) {
                size_t n = stop - i;
                memmove(text + out, text + i, n);
                content = content || n > 1 || (n == 1 && text[i] != '\r');
                out += n;
                if (out - line_start > longest_line) {
                    text[line_start] = 0;  // no digest line begins with a 0 byte
                    out = line_start + 1;
                    cut = true;
                }
            }
            i = stop;
            if (lf) {
                text[out++] = '\n';
                i++;
                line_start = out;
                cut = false;
                counted += content;
                content = false;
            }
        }
        t->length = out;
        // Names and digests are 32-bit offsets into the text, even converted from UTF-16.
        if (t->length >= 0x80000000u)
            return load_too_big;
    }
    *lines = counted + content;
    return decode_text(t, encoding) ? load_whole : load_too_big;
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

size_t utf16_to_utf8(const char* text, size_t length, bool big_endian, char* out)
{
    size_t n = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        unsigned c = unit_at(text, i, big_endian);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < length) {
            unsigned low = unit_at(text, i + 2, big_endian);
            if (low >= 0xDC00 && low < 0xE000) {
                n += put_utf8(out + n, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (c >= 0xDC80 && c < 0xDD00)
            out[n++] = static_cast<char>(c - 0xDC00);  // a byte no UTF-8 sequence began with
        else
            n += put_utf8(out + n, c);
    }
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
