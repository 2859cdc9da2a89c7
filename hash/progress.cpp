// The status line: following a file read block by block, drawing the line and erasing it.
#include "progress.h"
#include <cstdio>
#include <cstring>
#include "base.h"
#include "support.h"

static int on_terminal = -1;  // asked once, at the first file
static bool following = false;
static bool shown = false;
static const pchar* file_name;
static uint64_t file_size;
static uint64_t done;
static uint64_t done_at_draw;
static uint64_t speed;  // bytes a second, smoothed over about a second
static uint32_t start_tick;
static uint32_t draw_tick;
static uint32_t shown_cells;
static char name_text[progress_line_bytes];

// Bytes of the character that starts at p: a lead byte and its continuation
// bytes; a stray continuation byte stands alone.
static size_t char_bytes(const char* p)
{
    if (static_cast<unsigned char>(p[0]) < 0xC0)
        return 1;
    size_t n = 1;
    while (n < 4 && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80)
        n++;
    return n;
}

// Sizes counted in 1024s take the binary units: 4 GiB, not "4.0 GB".
static int format_bytes(char* out, size_t room, uint64_t bytes)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024)
        return snprintf(out, room, "%u B", static_cast<unsigned>(bytes));
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        unit++;
    }
    return snprintf(out, room, "%.1f %s", value, units[unit]);
}

size_t progress_format(char* out, const char* name, uint64_t done_bytes, uint64_t size, uint64_t bytes_per_second,
                       uint32_t columns, uint32_t* cells)
{
    // A file that grew while it was read shows what was read as its size.
    if (size < done_bytes)
        size = done_bytes;
    char tail[160];
    int t = snprintf(tail, sizeof tail, "  %u%%  ",
                     static_cast<unsigned>(size ? done_bytes * 100 / size : 100));
    t += format_bytes(tail + t, sizeof tail - t, done_bytes);
    t += snprintf(tail + t, sizeof tail - t, " / ");
    t += format_bytes(tail + t, sizeof tail - t, size);
    if (bytes_per_second >= (1u << 20))
        t += snprintf(tail + t, sizeof tail - t, "  %llu MiB/s", static_cast<unsigned long long>(bytes_per_second >> 20));
    else
        t += snprintf(tail + t, sizeof tail - t, "  %llu KiB/s", static_cast<unsigned long long>(bytes_per_second >> 10));
    uint32_t tail_length = static_cast<uint32_t>(t);

    // The last column stays empty: writing there wraps some terminals.
    if (columns > progress_max_columns)
        columns = progress_max_columns;
    uint32_t room = columns ? columns - 1 : 0;
    size_t length = 0;
    uint32_t used = 0;
    const char* rest = tail;
    if (room >= tail_length + 4) {
        uint32_t name_room = room - tail_length;
        uint32_t name_cells = 0;
        for (const char* p = name; *p && name_cells <= name_room; p += char_bytes(p))
            name_cells += utf8_cells(p, char_bytes(p));
        bool cut = name_cells > name_room;
        uint32_t limit = cut ? name_room - 3 : name_room;
        for (const char* p = name; *p && used + utf8_cells(p, char_bytes(p)) <= limit;) {
            size_t n = char_bytes(p);
            used += utf8_cells(p, n);
            memcpy(out + length, p, n);
            length += n;
            p += n;
        }
        if (cut) {
            memcpy(out + length, "...", 3);
            length += 3;
            used += 3;
        }
    } else {
        rest += 2;  // no name: no gap before the share
        tail_length -= 2;
    }
    uint32_t shown_tail = tail_length < room - used ? tail_length : room - used;
    memcpy(out + length, rest, shown_tail);
    length += shown_tail;
    out[length] = 0;
    *cells = used + shown_tail;
    return length;
}

static void draw(uint32_t now)
{
    if (!shown) {
        // Converted once per file, here: the caller's own conversion of the
        // same name keeps its text.
        const char* text = printable_name(file_name);
        size_t n = strlen(text);
        if (n >= sizeof name_text)
            n = sizeof name_text - 1;
        memcpy(name_text, text, n);
        name_text[n] = 0;
        fflush(stdout);  // the file's own line comes first
    }
    uint32_t elapsed = now - draw_tick;
    uint64_t rate = (done - done_at_draw) * 1000 / (elapsed ? elapsed : 1);
    // Each redraw covers a block or two: a moving average keeps the figure steady.
    speed = shown ? (3 * speed + rate) / 4 : rate;
    uint32_t columns = plat_stderr_columns();
    static char line[1 + progress_line_bytes + progress_max_columns];
    line[0] = '\r';
    uint32_t cells = 0;
    size_t length = 1 + progress_format(line + 1, name_text, done, file_size, speed, columns ? columns : 80, &cells);
    // Spaces over what is left of a longer line before.
    for (uint32_t c = cells; shown && c < shown_cells; c++)
        line[length++] = ' ';
    fwrite(line, 1, length, stderr);
    shown = true;
    shown_cells = cells;
    draw_tick = now;
    done_at_draw = done;
}

void progress_begin(const pchar* name, uint64_t size)
{
    if (on_terminal < 0)
        on_terminal = plat_stderr_columns() > 0;
    if (!on_terminal)
        return;
    following = true;
    shown = false;
    file_name = name;
    file_size = size;
    done = 0;
    done_at_draw = 0;
    start_tick = plat_ticks();
    draw_tick = start_tick;
}

void progress_advance(uint32_t bytes)
{
    if (!following)
        return;
    done += bytes;
    uint32_t now = plat_ticks();
    if (now - start_tick < 1000 || (shown && now - draw_tick < 200))
        return;
    draw(now);
}

void progress_end()
{
    following = false;
    if (!shown)
        return;
    shown = false;
    // Spaces rather than an erase sequence: every terminal and console knows them.
    static char line[progress_max_columns + 2];
    size_t length = 0;
    line[length++] = '\r';
    for (uint32_t c = 0; c < shown_cells; c++)
        line[length++] = ' ';
    line[length++] = '\r';
    fwrite(line, 1, length, stderr);
}
