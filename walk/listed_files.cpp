#include "listed_files.h"
#include <cstdint>
#include <cstring>
#include "base.h"

static_assert(sizeof(listed_file) == 8, "a listed file costs 8 bytes beside its digests");

static bool same_hex(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        char x = a[i] >= 'A' && a[i] <= 'F' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'F' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

void listed_clear(listed_folder* f)
{
    f->count = 0;
    f->present = 0;
    if (f->slots)
        memset(f->slots, 0, f->slot_count * sizeof(uint32_t));
}

void listed_release(listed_folder* f)
{
    for (int a = 0; a < alg_count; a++) {
        mem_free(f->text[a]);
        mem_free(f->hex[a]);
    }
    mem_free(f->files);
    mem_free(f->slots);
    *f = {};
}

// Makes the text buffer of algorithm a hold at least size bytes, keeping its
// first keep bytes; false when it cannot grow so far.
static bool grow_text(listed_folder* f, algorithm a, size_t size, size_t keep)
{
    if (size <= f->text_capacity[a])
        return true;
    char* text = static_cast<char*>(mem_try_alloc(size));
    if (!text)
        return false;
    if (keep)
        memcpy(text, f->text[a], keep);
    mem_free(f->text[a]);
    f->text[a] = text;
    f->text_capacity[a] = size;
    return true;
}

static bool reserve_lines(listed_folder* f, size_t lines);

// Converts algorithm a's text (length bytes) to UTF-8 when a UTF-16
// byte-order mark begins it, the mark left out; false when there is no room.
static bool decode_text(listed_folder* f, algorithm a, size_t* length, text_encoding* encoding)
{
    const char* text = f->text[a];
    *encoding = text_encoding_of(text, *length);
    if (*encoding == text_utf8)
        return true;
    size_t room = utf8_room(*length);
    if (room < *length)
        return false;
    char* decoded = static_cast<char*>(mem_try_alloc(room));
    if (!decoded)
        return false;
    *length = utf16_to_utf8(text + 2, *length - 2, *encoding == text_utf16be, decoded);
    mem_free(f->text[a]);
    f->text[a] = decoded;
    f->text_capacity[a] = room;
    return true;
}

text_read listed_read_text(listed_folder* f, algorithm a, plat_handle file, size_t* length, text_encoding* encoding)
{
    const uint32_t chunk = 65536;
    size_t used = 0;         // bytes kept
    size_t line_start = 0;   // where the line in hand begins in the kept text
    bool cut = false;        // the line in hand passed longest_line: the rest of it is dropped
    size_t lines = 0;        // lines that may be digest lines: more than a line end
    bool content = false;    // the line in hand holds more than a CR so far
    // As large as the file, and room for the read that finds its end: no
    // copies, and no more memory than the text needs unless the file grows.
    uint64_t size = 0;
    if (plat_file_size(file, &size) && size < 0x80000000u - chunk)
        grow_text(f, a, static_cast<size_t>(size) + chunk, 0);
    for (;;) {
        // Doubling keeps the copies of a large file's text to twice its size.
        size_t want = used + chunk;
        if (want < used || !grow_text(f, a, want > f->text_capacity[a] ? 2 * want : want, used))
            return text_too_big;
        char* text = f->text[a];
        uint32_t got = 0;
        if (!plat_file_read(file, text + used, chunk, &got))
            return text_unreadable;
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
                lines += content;
                content = false;
            }
        }
        used = out;
        // Names and digests are 32-bit offsets into the text, even converted from UTF-16.
        if (used >= 0x80000000u)
            return text_too_big;
    }
    *length = used;
    // The table is made after the UTF-16 text is let go: the two texts are held together for a while.
    if (!decode_text(f, a, length, encoding))
        return text_too_big;
    return reserve_lines(f, lines + content) ? text_whole : text_too_big;
}

// The slot that holds the name, or the free one where it would go. The
// names are compared themselves: a hash kept beside each would cost more
// memory than the few comparisons it saves.
static size_t slot_of(const listed_folder* f, const char* name, size_t length, uint32_t hash)
{
    size_t mask = f->slot_count - 1;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
        uint32_t index = f->slots[s];
        if (index == 0)
            return s;
        const listed_file& file = f->files[index - 1];
        if (plat_same_name(listed_name(f, &file), file.name_length, name, length))
            return s;
    }
}

// Gives every table beside the files (the files, each algorithm's digests)
// room for capacity entries, keeping the first count; false (nothing
// changed) when one of them cannot be had.
static bool grow_tables(listed_folder* f, size_t capacity)
{
    if (capacity > SIZE_MAX / sizeof(listed_file))
        return false;
    listed_file* files = static_cast<listed_file*>(mem_try_alloc(capacity * sizeof(listed_file)));
    uint32_t* hex[alg_count] = {};
    bool had = files != nullptr;
    for (int a = 0; a < alg_count && had; a++) {
        if (f->hex[a]) {
            hex[a] = static_cast<uint32_t*>(mem_try_alloc(capacity * sizeof(uint32_t)));
            had = hex[a] != nullptr;
        }
    }
    if (!had) {
        mem_free(files);
        for (uint32_t* h : hex)
            mem_free(h);
        return false;
    }
    if (f->count)
        memcpy(files, f->files, f->count * sizeof(listed_file));
    mem_free(f->files);
    f->files = files;
    for (int a = 0; a < alg_count; a++) {
        if (!f->hex[a])
            continue;
        if (f->count)
            memcpy(hex[a], f->hex[a], f->count * sizeof(uint32_t));
        mem_free(f->hex[a]);
        f->hex[a] = hex[a];
    }
    f->capacity = capacity;
    return true;
}

// Makes room for lines more files beside those listed; false when the
// tables cannot grow so far (nothing changes then), or past most_lines.
static bool reserve_lines(listed_folder* f, size_t lines)
{
    size_t needed = f->count + lines;
    if (needed < lines || needed > most_lines)
        return false;
    if (needed > f->capacity) {
        // Growing one by one goes up by half; a text's lines are reserved at once and exactly.
        size_t capacity = f->capacity + f->capacity / 2;
        capacity = capacity < 256 ? 256 : capacity;
        if (!grow_tables(f, capacity < needed ? needed : capacity))
            return false;
    }
    // At most two thirds of the slots in use.
    uint64_t thirds = 3 * static_cast<uint64_t>(needed);
    if (thirds >= 2 * static_cast<uint64_t>(f->slot_count)) {
        uint64_t slot_count = f->slot_count ? f->slot_count : 1024;
        while (thirds >= 2 * slot_count)
            slot_count *= 2;
        if (slot_count > SIZE_MAX / sizeof(uint32_t))
            return false;
        uint32_t* slots = static_cast<uint32_t*>(mem_try_alloc(static_cast<size_t>(slot_count) * sizeof(uint32_t)));
        if (!slots)
            return false;
        mem_free(f->slots);
        f->slots = slots;
        f->slot_count = static_cast<size_t>(slot_count);
        memset(f->slots, 0, f->slot_count * sizeof(uint32_t));
        for (size_t i = 0; i < f->count; i++) {
            const listed_file& file = f->files[i];
            const char* name = listed_name(f, &file);
            uint32_t hash = plat_name_hash(name, file.name_length);
            f->slots[slot_of(f, name, file.name_length, hash)] = static_cast<uint32_t>(i + 1);
        }
    }
    return true;
}

listed_file* listed_find(listed_folder* f, const char* name, size_t length)
{
    if (f->count == 0)
        return nullptr;
    uint32_t index = f->slots[slot_of(f, name, length, plat_name_hash(name, length))];
    return index ? &f->files[index - 1] : nullptr;
}

const char* listed_hex(const listed_folder* f, const listed_file* file, algorithm a)
{
    uint32_t at = f->hex[a] ? f->hex[a][file - f->files] : 0;
    return at ? f->text[a] + at - 1 : nullptr;
}

const char* listed_name(const listed_folder* f, const listed_file* file)
{
    return f->text[file->name_text] + file->name;
}

// The digests of algorithm a beside the files, made when it lists its first.
static uint32_t* hex_of(listed_folder* f, algorithm a)
{
    if (!f->hex[a]) {
        f->hex[a] = static_cast<uint32_t*>(mem_try_alloc((f->capacity ? f->capacity : 1) * sizeof(uint32_t)));
        if (!f->hex[a])
            fatal_message(1, "Out of memory\n");
        for (size_t i = 0; i < f->count; i++)
            f->hex[a][i] = 0;
    }
    return f->hex[a];
}

void listed_add(listed_folder* f, algorithm a, const digest_line& line)
{
    if (3 * static_cast<uint64_t>(f->count + 1) >= 2 * static_cast<uint64_t>(f->slot_count) && !reserve_lines(f, 1))
        fatal_message(1, "Out of memory\n");
    uint32_t hash = plat_name_hash(line.name, line.name_length);
    size_t s = slot_of(f, line.name, line.name_length, hash);
    uint32_t hex_at = static_cast<uint32_t>(line.hex - f->text[a]) + 1;
    if (f->slots[s]) {
        size_t index = f->slots[s] - 1;
        listed_file* file = &f->files[index];
        uint32_t* hex = hex_of(f, a);
        if (!hex[index])
            hex[index] = hex_at;
        else if (!same_hex(f->text[a] + hex[index] - 1, line.hex, hex_length(a)))
            file->conflicting |= 1u << a;
        return;
    }
    if (f->count == f->capacity && !reserve_lines(f, 1))
        fatal_message(1, "Out of memory\n");
    uint32_t* hex = hex_of(f, a);
    size_t index = f->count++;
    listed_file& file = f->files[index];
    file.name = static_cast<uint32_t>(line.name - f->text[a]);
    file.name_length = static_cast<uint32_t>(line.name_length);
    file.name_text = static_cast<uint32_t>(a);
    file.conflicting = 0;
    file.seen = 0;
    for (int b = 0; b < alg_count; b++)
        if (f->hex[b])
            f->hex[b][index] = 0;
    hex[index] = hex_at;
    f->slots[s] = static_cast<uint32_t>(f->count);
}
