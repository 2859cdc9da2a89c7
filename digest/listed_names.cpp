// The table of listed names: an open-addressed table of names over the digest files' texts.
#include "listed_names.h"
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
        text_release(&f->text[a]);
        mem_free(f->hex[a]);
    }
    mem_free(f->files);
    mem_free(f->slots);
    *f = {};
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
bool listed_reserve(listed_folder* f, size_t lines)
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
    return at ? f->text[a].bytes + at - 1 : nullptr;
}

const char* listed_name(const listed_folder* f, const listed_file* file)
{
    return f->text[file->name_text].bytes + file->name;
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

// The slot of the name, a new entry made there (no digest yet) when it is not listed.
static size_t slot_made(listed_folder* f, algorithm a, const char* name, size_t length)
{
    if (3 * static_cast<uint64_t>(f->count + 1) >= 2 * static_cast<uint64_t>(f->slot_count) && !listed_reserve(f, 1))
        fatal_message(1, "Out of memory\n");
    size_t s = slot_of(f, name, length, plat_name_hash(name, length));
    if (f->slots[s])
        return s;
    if (f->count == f->capacity && !listed_reserve(f, 1))
        fatal_message(1, "Out of memory\n");
    size_t index = f->count++;
    listed_file& file = f->files[index];
    file.name = static_cast<uint32_t>(name - f->text[a].bytes);
    file.name_length = static_cast<uint32_t>(length);
    file.name_text = static_cast<uint32_t>(a);
    file.conflicting = 0;
    file.seen = 0;
    file.undecided = 1;
    for (int b = 0; b < alg_count; b++)
        if (f->hex[b])
            f->hex[b][index] = 0;
    f->slots[s] = static_cast<uint32_t>(f->count);
    return s;
}

void listed_add(listed_folder* f, algorithm a, const digest_line& line)
{
    hex_of(f, a);  // made before the entry, so that the entry's place in it is cleared too
    size_t s = slot_made(f, a, line.name, line.name_length);  // may make the slots anew
    size_t index = f->slots[s] - 1;
    uint32_t* hex = f->hex[a];  // after listed_reserve, which may have grown it
    listed_file* file = &f->files[index];
    file->undecided = 0;
    uint32_t hex_at = static_cast<uint32_t>(line.hex - f->text[a].bytes) + 1;
    if (!hex[index])
        hex[index] = hex_at;
    else if (!same_hex(f->text[a].bytes + hex[index] - 1, line.hex, hex_length(a)))
        file->conflicting |= 1u << a;
}

void listed_add_undecided(listed_folder* f, algorithm a, const char* name, size_t length)
{
    slot_made(f, a, name, length);
}
