// UTF-8 text for terminals: whole characters, display cells, controls shown as '?'.
#include <cstdio>
#include <cstring>
#include "base.h"

// Bytes of the well-formed UTF-8 character at p (left bytes there); 0 when
// none starts at p.
static size_t well_formed_length(const unsigned char* p, size_t left)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (n == 0 || left < n || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

// Takes the character at text (or the one byte there when none starts
// there) into *bytes; true when it is a control, shown as one '?': C0 and
// DEL, the C1 controls U+0080-U+009F, and a byte 0x80-0x9F of no character,
// which a terminal taking 8-bit controls would act on (0x9B as ESC [).
static bool control_at(const char* text, size_t left, size_t* bytes)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = well_formed_length(p, left);
    *bytes = n ? n : 1;
    if (n == 0)
        return p[0] <= 0x9F;
    if (n == 1)
        return p[0] < 0x20 || p[0] == 0x7F;
    return n == 2 && p[0] == 0xC2 && p[1] <= 0x9F;
}

const char* printable_text(const char* text, size_t length)
{
    static char* buffer = nullptr;
    static size_t capacity = 0;
    if (length + 1 > capacity) {
        mem_free(buffer);
        capacity = length + 256;
        buffer = static_cast<char*>(mem_alloc(capacity));
    }
    size_t out = 0;
    for (size_t i = 0, n = 0; i < length; i += n) {
        if (control_at(text + i, length - i, &n)) {
            buffer[out++] = '?';
        } else {
            memcpy(buffer + out, text + i, n);
            out += n;
        }
    }
    buffer[out] = 0;
    return buffer;
}

void put_printable(const char* text, size_t length)
{
    // Runs of printable bytes go out whole: most names hold no control character.
    size_t start = 0;
    for (size_t i = 0, n = 0; i < length; i += n) {
        if (control_at(text + i, length - i, &n)) {
            fwrite(text + start, 1, i - start, stdout);
            putc('?', stdout);
            start = i + n;
        }
    }
    fwrite(text + start, 1, length - start, stdout);
}

size_t utf8_whole_length(const char* text, size_t length)
{
    // Look back over at most three continuation bytes for the last lead byte.
    size_t back = 0;
    while (back < 3 && back < length && (static_cast<unsigned char>(text[length - 1 - back]) & 0xC0) == 0x80)
        back++;
    if (back == length)
        return length;  // continuation bytes alone: nothing to wait for
    unsigned char lead = static_cast<unsigned char>(text[length - 1 - back]);
    size_t needed = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return back + 1 < needed && lead >= 0xC0 ? length - 1 - back : length;
}

// Ranges of code points, first and last, in order.
struct code_range {
    uint32_t first, last;
};

static bool in_ranges(uint32_t c, const code_range* ranges, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (c >= ranges[i].first && c <= ranges[i].last)
            return true;
    return false;
}

uint32_t utf8_cells(const char* p, size_t bytes)
{
    static const code_range zero[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
        {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x3099, 0x309A},
        {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
    };
    static const code_range wide[] = {
        {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x2614, 0x2615},
        {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA000, 0xA4CF},
        {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19}, {0xFE30, 0xFE6F},
        {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
        {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x3FFFD},
    };
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    if (bytes < 2 || u[0] < 0xC0)
        return 1;
    uint32_t c = u[0] & (0x7F >> bytes);
    for (size_t i = 1; i < bytes; i++)
        c = (c << 6) | (u[i] & 0x3F);
    if (in_ranges(c, zero, sizeof zero / sizeof zero[0]))
        return 0;
    return in_ranges(c, wide, sizeof wide / sizeof wide[0]) ? 2 : 1;
}
