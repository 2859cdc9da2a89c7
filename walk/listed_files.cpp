#include "listed_files.h"
#include <cstdint>
#include <cstring>
#include "support.h"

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
    for (int a = 0; a < alg_count; a++)
        mem_free(f->text[a]);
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

text_read listed_read_text(listed_folder* f, algorithm a, plat_handle file, size_t* length)
{
    const uint32_t chunk = 65536;
    size_t used = 0;         // bytes kept
    size_t line_start = 0;   // where the line in hand begins in the kept text
    bool cut = false;        // the line in hand passed longest_line: the rest of it is dropped
    size_t lines = 0;        // lines that may be digest lines: more than a line end
    bool content = false;    // the line in hand holds more than a CR so far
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
    }
    *length = used;
    return reserve_lines(f, lines + content) ? text_whole : text_too_big;
}

static size_t slot_of(const listed_folder* f, const char* name, size_t length, uint32_t hash)
{
    size_t mask = f->slot_count - 1;
    size_t s = hash & mask;
    for (;; s = (s + 1) & mask) {
        uint32_t index = f->slots[s];
        if (index == 0)
            return s;
        const listed_file& file = f->files[index - 1];
        if (file.hash == hash && plat_same_name(file.name, file.name_length, name, length))
            return s;
    }
}

// Makes room for lines more files beside those listed; false when the
// tables cannot grow so far (nothing changes then).
static bool reserve_lines(listed_folder* f, size_t lines)
{
    size_t needed = f->count + lines;
    if (needed < lines || needed > 0xFFFFFFFEu)
        return false;
    if (needed > f->capacity) {
        size_t capacity = f->capacity ? f->capacity : 256;
        while (capacity < needed)
            capacity *= 2;
        if (capacity > SIZE_MAX / sizeof(listed_file))
            return false;
        listed_file* files = static_cast<listed_file*>(mem_try_alloc(capacity * sizeof(listed_file)));
        if (!files)
            return false;
        if (f->count)
            memcpy(files, f->files, f->count * sizeof(listed_file));
        mem_free(f->files);
        f->files = files;
        f->capacity = capacity;
    }
    if (2 * needed > f->slot_count) {
        size_t slot_count = f->slot_count ? f->slot_count : 1024;
        while (slot_count < 2 * needed)
            slot_count *= 2;
        if (slot_count > SIZE_MAX / sizeof(uint32_t))
            return false;
        uint32_t* slots = static_cast<uint32_t*>(mem_try_alloc(slot_count * sizeof(uint32_t)));
        if (!slots)
            return false;
        mem_free(f->slots);
        f->slots = slots;
        memset(f->slots, 0, slot_count * sizeof(uint32_t));
        f->slot_count = slot_count;
        for (size_t i = 0; i < f->count; i++) {
            const listed_file& file = f->files[i];
            f->slots[slot_of(f, file.name, file.name_length, file.hash)] = static_cast<uint32_t>(i + 1);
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

void listed_add(listed_folder* f, algorithm a, const digest_line& line)
{
    if (2 * (f->count + 1) > f->slot_count && !reserve_lines(f, 1))
        fatal_message(1, "Out of memory\n");
    uint32_t hash = plat_name_hash(line.name, line.name_length);
    size_t s = slot_of(f, line.name, line.name_length, hash);
    if (f->slots[s]) {
        listed_file* file = &f->files[f->slots[s] - 1];
        if (!file->hex[a])
            file->hex[a] = line.hex;
        else if (!same_hex(file->hex[a], line.hex, hex_length(a)))
            file->conflicting = static_cast<uint8_t>(file->conflicting | (1u << a));
        return;
    }
    if (f->count == f->capacity && !reserve_lines(f, 1))
        fatal_message(1, "Out of memory\n");
    listed_file* file = &f->files[f->count++];
    *file = {};
    file->name = line.name;
    file->name_length = line.name_length;
    file->hash = hash;
    file->hex[a] = line.hex;
    f->slots[s] = static_cast<uint32_t>(f->count);
}
