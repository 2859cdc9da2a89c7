#include "walker.h"
#include <cstdio>
#include <cstring>
#include "algorithms.h"
#include "digest_files.h"
#include "digest_update.h"
#include "folder_chain.h"
#include "lanes.h"
#include "listed_files.h"
#include "settings.h"
#include "support.h"

// One level's digest files.
struct level_digests {
    plat_handle handles[alg_count];
    digest_tail tails[alg_count];  // -update: where each open file's next line goes
    uint8_t settled;               // -update: bit 1 << algorithm, a file with content read or passed over
    listed_folder listed;          // -update: what the files with content list
};

// Each level's digest files, indexed like the chain's levels.
struct digest_slots {
    level_digests* levels;
    size_t capacity;
};

static uint32_t crc_value;
static uint8_t digest_storage[alg_count][max_digest_size];

const pchar* find_extension(const pchar* name)
{
    const pchar* dot = nullptr;
    const pchar* p = name;
    for (; *p; p++)
        if (*p == '.')
            dot = p;
    return dot ? dot : p;
}

static bool same_string(const pchar* a, const pchar* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool is_digest_extension(const pchar* extension)
{
    for (const algorithm_info& info : algorithms)
        if (same_string(extension, info.extension))
            return true;
    return false;
}



// Gives the deepest level's digest files, all closed for a level just entered.
static level_digests* open_slots(digest_slots* slots, size_t depth)
{
    if (depth > slots->capacity) {
        size_t capacity = slots->capacity ? 2 * slots->capacity : 64;
        slots->levels = static_cast<level_digests*>(
            mem_grow(slots->levels, slots->capacity * sizeof(level_digests), capacity * sizeof(level_digests)));
        memset(slots->levels + slots->capacity, 0, (capacity - slots->capacity) * sizeof(level_digests));
        slots->capacity = capacity;
    }
    level_digests* d = &slots->levels[depth - 1];
    for (int a = 0; a < alg_count; a++)
        d->handles[a] = invalid_handle;
    d->settled = 0;
    listed_clear(&d->listed);
    return d;
}

// Opens the algorithm's digest file on a file's first need; with -update a
// file with content is read once and kept open for adding lines.
static void open_digest(folder_chain* c, level_digests* d, algorithm a)
{
    const folder_level* level = &c->levels[c->depth - 1];
    if (!settings.opt_update) {
        d->handles[a] = open_digest_file(level->dir, c->path, level->length, level->name, level->name_length, a);
        d->tails[a] = {quillmar_form, ""};
        return;
    }
    if (d->settled & (1u << a))
        return;
    bool held_content;
    d->handles[a] = open_digest_update(c, a, &d->listed, &d->tails[a], &held_content);
    if (held_content)
        d->settled = static_cast<uint8_t>(d->settled | (1u << a));
}

// Sets a subfolder's last-write time back to what its parent listed; the
// subfolder's path is the first length units of the path buffer.
static void restore_folder_time(folder_chain* c, const folder_level* parent, size_t length, const plat_time& time)
{
    c->path[length] = 0;
    const pchar* name = c->path + parent->length + 1;
    to_long_path(c->path, long_path_buffer);
    plat_handle folder = plat_folder_open({parent->dir, name, long_path_buffer});
    if (folder == invalid_handle) {
        printf("invalid file handle %s\n", plat_utf8(c->path, nullptr));
        return;
    }
    if (!plat_set_write_time(folder, time))
        printf("FAILED TO SET FILETIME %s\n", plat_utf8(name, nullptr));
    plat_folder_close(folder);
}

static void hash_entry_file(folder_chain* c, level_digests* d, const plat_entry& entry)
{
    plat_handle* h = d->handles;
    const folder_level* level = &c->levels[c->depth - 1];
    if (breaks_line(entry.name)) {
        printf("Skipped %s\n", printable_name(entry.name));
        return;
    }
    bool any_open = false;
    for (int a = 0; a < alg_count; a++) {
        if (settings.*algorithms[a].opt && h[a] == invalid_handle && level->name_length)
            open_digest(c, d, static_cast<algorithm>(a));
        any_open = any_open || h[a] != invalid_handle;
    }
    if (!any_open)
        return;
    // With -update, a file that an open digest file lists already gets no line there.
    bool wanted[alg_count];
    bool any_wanted = false;
    // Valid through hash_file, which converts text only on its way to a fatal stop.
    size_t name_length = 0;
    const char* utf8_name = plat_utf8(entry.name, &name_length);
    const listed_file* listed = settings.opt_update ? listed_find(&d->listed, utf8_name, name_length) : nullptr;
    for (int a = 0; a < alg_count; a++) {
        wanted[a] = h[a] != invalid_handle && !(listed && listed->hex[a]);
        any_wanted = any_wanted || wanted[a];
    }
    if (!any_wanted)
        return;
    if (!chain_compose(c, level->length, entry.name)) {
        printf("Skipped %s\n", printable_name(entry.name));
        return;
    }
    fwrite(utf8_name, 1, name_length, stdout);
    fputc('\n', stdout);

    hash_file(level->dir, c->path + level->length + 1, c->path,
              wanted[alg_sfv] ? &crc_value : nullptr,
              wanted[alg_md5] ? digest_storage[alg_md5] : nullptr,
              wanted[alg_sha1] ? digest_storage[alg_sha1] : nullptr,
              wanted[alg_sha256] ? digest_storage[alg_sha256] : nullptr,
              wanted[alg_sha512] ? digest_storage[alg_sha512] : nullptr);
    memcpy(digest_storage[alg_sfv], &crc_value, 4);

    for (int a = 0; a < alg_count; a++) {
        if (!wanted[a])
            continue;
        write_tail_line(h[a], &d->tails[a], static_cast<algorithm>(a), digest_storage[a], utf8_name, name_length);
    }
}

// Closes the deepest level's digest files and listing, then restores its time.
static void finish_level(folder_chain* c, digest_slots* slots)
{
    for (plat_handle h : slots->levels[c->depth - 1].handles)
        if (h != invalid_handle)
            plat_file_close(h);
    const folder_level* done = chain_leave(c);
    if (c->depth)
        restore_folder_time(c, &c->levels[c->depth - 1], done->length, done->write_time);
}

void hash_folder(const pchar* folder_path, const pchar* folder_name)
{
    folder_chain c;
    digest_slots slots = {};
    if (chain_open_top(&c, folder_path, folder_name)) {
        open_slots(&slots, 1);
        while (c.depth) {
            plat_entry entry;
            if (!chain_next_entry(&c, &entry)) {
                finish_level(&c, &slots);
                continue;
            }
            if (entry.kind == entry_folder) {
                if (!settings.opt_recurse)
                    continue;
                const folder_level* parent = &c.levels[c.depth - 1];
                size_t length = parent->length + 1 + wstr_length(entry.name);
                enter_result result = chain_enter(&c, entry);
                if (result == enter_walked)
                    open_slots(&slots, c.depth);
                else if (result == enter_not_listed)
                    restore_folder_time(&c, &c.levels[c.depth - 1], length, entry.write_time);
                continue;
            }
            if (is_digest_extension(find_extension(entry.name)))
                continue;
            if (entry.kind == entry_other) {
                printf("Skipped %s\n", printable_name(entry.name));
                continue;
            }
            hash_entry_file(&c, &slots.levels[c.depth - 1], entry);
        }
    }
    chain_release(&c);
    for (size_t i = 0; i < slots.capacity; i++)
        listed_release(&slots.levels[i].listed);
    mem_free(slots.levels);
}
