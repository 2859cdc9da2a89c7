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
struct level_files {
    plat_handle handles[alg_count];
    unsigned not_created;          // bit 1 << algorithm: "Create" already reported
    unsigned created;              // bit 1 << algorithm: this run created the file
    unsigned written;              // bit 1 << algorithm: a line went into it
    digest_tail tails[alg_count];  // where each open file's next line goes, in its form
    unsigned settled;              // -update: bit 1 << algorithm, a file with content read or passed over
    listed_folder listed;          // -update: what the files with content list
};

// Each level's digest files, indexed like the chain's levels.
struct digest_slots {
    level_files* levels;
    size_t capacity;
};

// The walk in hand, for a stop's restore.
static folder_chain* walking_chain = nullptr;
static digest_slots* walking_slots = nullptr;
// What the walk in hand found: part of the tree left without digest lines.
static bool part_missed = false;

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
// Every slot holds a handle or invalid_handle, so a stop may close them all.
static level_files* open_slots(digest_slots* slots, size_t depth)
{
    if (depth > slots->capacity) {
        size_t capacity = slots->capacity ? 2 * slots->capacity : 64;
        slots->levels = static_cast<level_files*>(
            mem_grow(slots->levels, slots->capacity * sizeof *slots->levels, capacity * sizeof *slots->levels));
        memset(slots->levels + slots->capacity, 0, (capacity - slots->capacity) * sizeof *slots->levels);
        for (size_t i = slots->capacity; i < capacity; i++)
            for (plat_handle& h : slots->levels[i].handles)
                h = invalid_handle;
        slots->capacity = capacity;
    }
    level_files* files = &slots->levels[depth - 1];
    files->not_created = 0;
    files->created = 0;
    files->written = 0;
    files->settled = 0;
    listed_clear(&files->listed);
    return files;
}

// Closes a level's digest files in algorithm order.
static void close_slots(level_files* files)
{
    for (plat_handle& h : files->handles) {
        if (h != invalid_handle)
            plat_file_close(h);
        h = invalid_handle;
    }
}

// Removes the digest files of a level (on the chain at index) that this run
// created and wrote no line into: an empty digest file is one that
// md5sum -c refuses. Uses the path buffer behind the level's path.
static void remove_unused(folder_chain* c, size_t index, level_files* files)
{
    const folder_level& level = c->levels[index];
    for (int a = 0; a < alg_count; a++) {
        if (!(files->created & ~files->written & (1u << a)))
            continue;
        const pchar* name = compose_digest_name(c->path, level.length, level.name, level.name_length,
                                                static_cast<algorithm>(a));
        to_long_path(c->path, long_path_buffer);
        if (name)
            plat_file_remove({level.dir, name, long_path_buffer});
    }
    files->created = 0;
    c->path[level.length] = 0;
}

void restore_walk_times()
{
    if (!walking_chain)
        return;
    for (size_t i = walking_chain->depth; i-- > 0;) {
        if (i < walking_slots->capacity) {
            close_slots(&walking_slots->levels[i]);
            remove_unused(walking_chain, i, &walking_slots->levels[i]);
        }
    }
    chain_restore_times(walking_chain);
}

// "Create <path>" for a digest file that cannot be created, once per folder
// and algorithm; the path is in the path buffer unless it passes the bound.
static void report_not_created(folder_chain* c, const folder_level* level, level_files* files, algorithm a,
                               digest_open result)
{
    if (files->not_created & (1u << a))
        return;
    files->not_created |= 1u << a;
    part_missed = true;
    if (result == digest_not_created) {
        printf("Create %s\n", printable_name(c->path));
        return;
    }
    c->path[level->length] = 0;  // the folder's name, if it lies in the path, ends there too
    printf("Create %s", printable_name(c->path));
    printf("%c%s", static_cast<char>(path_separator), printable_name(level->name));
    printf("%s\n", printable_name(algorithms[a].extension));
}

// Opens the algorithm's digest file on a file's first need; with -update a
// file with content is read once and kept open for adding lines.
static void open_digest(folder_chain* c, level_files* files, algorithm a)
{
    const folder_level* level = &c->levels[c->depth - 1];
    unsigned bit = 1u << a;
    if (files->settled & bit)
        return;
    files->tails[a] = {quillmar_form, ""};
    digest_open result;
    if (settings.opt_update) {
        result = open_digest_update(c, a, &files->listed, &files->tails[a], &files->handles[a]);
        if (result == digest_updating || result == digest_kept)
            files->settled |= bit;
    } else {
        result = open_digest_file(level->dir, c->path, level->length, level->name, level->name_length, a,
                                  &files->handles[a]);
    }
    if (result == digest_created) {
        files->created |= bit;
        c->levels[c->depth - 1].changed = true;
    }
    if (result == digest_not_created || result == digest_beyond_bound)
        report_not_created(c, level, files, a, result);
}

// Hashes one file into the folder's digest files; false when it cannot be
// opened or read or changed meanwhile ("Open", "Read" or "Changed" printed,
// no line written). A link out of the tree gets no line either.
static bool hash_entry_file(folder_chain* c, level_files* files, const plat_entry& entry)
{
    const folder_level* level = &c->levels[c->depth - 1];
    plat_handle* h = files->handles;
    if (breaks_line(entry.name)) {
        printf("Skipped %s\n", printable_name(entry.name));
        return true;
    }
    bool any_open = false;
    for (int a = 0; a < alg_count; a++) {
        if (settings.*algorithms[a].opt && h[a] == invalid_handle && level->name_length)
            open_digest(c, files, static_cast<algorithm>(a));
        any_open = any_open || h[a] != invalid_handle;
    }
    if (!any_open)
        return true;
    // Valid through hash_file, which converts only this same name (for its status
    // line) and text for its messages.
    size_t name_length = 0;
    const char* utf8_name = plat_utf8(entry.name, &name_length);
    // With -update, a file that an open digest file lists already gets no line there.
    const listed_file* listed = settings.opt_update ? listed_find(&files->listed, utf8_name, name_length) : nullptr;
    bool wanted[alg_count];
    bool any_wanted = false;
    for (int a = 0; a < alg_count; a++) {
        algorithm alg = static_cast<algorithm>(a);
        wanted[a] = h[a] != invalid_handle && !(listed && listed_hex(&files->listed, listed, alg));
        any_wanted = any_wanted || wanted[a];
    }
    if (!any_wanted)
        return true;
    if (!chain_compose(c, level->length, entry.name)) {
        printf("Skipped %s\n", printable_name(entry.name));
        return true;
    }
    put_printable(utf8_name, name_length);
    fputc('\n', stdout);

    // With -update most files of a folder are listed already and never read:
    // reading them ahead would only load the disk.
    if (!settings.opt_update)
        chain_read_ahead(c);
    hash_result hashed = hash_file(level->dir, c->levels[0].dir, c->path + level->length + 1, c->path,
                                   wanted[alg_sfv] ? &crc_value : nullptr,
                                   wanted[alg_md5] ? digest_storage[alg_md5] : nullptr,
                                   wanted[alg_sha1] ? digest_storage[alg_sha1] : nullptr,
                                   wanted[alg_sha256] ? digest_storage[alg_sha256] : nullptr,
                                   wanted[alg_sha512] ? digest_storage[alg_sha512] : nullptr);
    if (hashed != hash_done)
        return hashed == hash_outside;
    memcpy(digest_storage[alg_sfv], &crc_value, 4);

    for (int a = 0; a < alg_count; a++) {
        if (wanted[a]) {
            write_tail_line(h[a], &files->tails[a], static_cast<algorithm>(a), digest_storage[a], utf8_name,
                            name_length);
            files->written |= 1u << a;
        }
    }
    return true;
}

// Closes the deepest level's digest files in algorithm order, removes the
// unused ones it created, restores its time through the listing the walk
// holds when this run changed it, then closes that.
static void finish_level(folder_chain* c, digest_slots* slots)
{
    level_files* files = &slots->levels[c->depth - 1];
    close_slots(files);
    remove_unused(c, c->depth - 1, files);
    chain_restore_deepest(c);
    chain_leave(c);
}

walk_end hash_folder(const pchar* folder_path, const pchar* folder_name)
{
    folder_chain c = {};
    digest_slots slots = {};
    walking_chain = &c;
    walking_slots = &slots;
    walk_end end = walk_complete;
    part_missed = false;
    if (!chain_open_top(&c, folder_path, folder_name)) {
        printf("Open %s\n", printable_name(folder_path));
        end = walk_not_listed;
    } else {
        open_slots(&slots, 1);
    }
    while (c.depth) {
        if (plat_interrupted())
            interrupted_stop();
        plat_entry entry;
        if (!chain_next_entry(&c, &entry)) {
            finish_level(&c, &slots);
            continue;
        }
        if (entry.kind == entry_folder) {
            if (!settings.opt_recurse)
                continue;
            enter_result result = chain_enter(&c, entry);
            if (result == enter_walked)
                open_slots(&slots, c.depth);
            else if (result == enter_not_listed) {
                printf("Skipped %s\n", printable_name(c.path));  // nothing written there: its time stays
                part_missed = true;
            }
            continue;
        }
        if (is_digest_extension(find_extension(entry.name)))
            continue;
        if (entry.kind == entry_other) {
            printf("Skipped %s\n", printable_name(entry.name));
            continue;
        }
        if (!hash_entry_file(&c, &slots.levels[c.depth - 1], entry))
            end = walk_incomplete;
    }
    if (part_missed && end == walk_complete)
        end = walk_incomplete;
    walking_chain = nullptr;
    walking_slots = nullptr;
    chain_release(&c);
    for (size_t i = 0; i < slots.capacity; i++)
        listed_release(&slots.levels[i].listed);
    mem_free(slots.levels);
    return end;
}
