// The chain of folders being walked: levels, the shared path buffer, entering and leaving, loop detection.
#include "folder_chain.h"
#include <cstdio>
#include <cstring>
#include "settings.h"
#include "base.h"
#include "platform.h"
#include "support.h"
#include "tally.h"

bool is_dot_name(const pchar* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

bool breaks_line(const pchar* name)
{
    for (; *name; name++)
        if (*name == '\n' || *name == '\r')
            return true;
    return false;
}

bool chain_compose(folder_chain* c, size_t folder_length, const pchar* name)
{
    size_t name_length = wstr_length(name);
    if (folder_length + 1 + name_length > string_bound)
        return false;
    c->path[folder_length] = path_separator;
    memcpy(c->path + folder_length + 1, name, (name_length + 1) * sizeof(pchar));
    return true;
}

static void push_level(folder_chain* c, plat_dir* dir, size_t length, const pchar* name, const plat_id* id)
{
    if (c->depth == c->capacity) {
        size_t capacity = c->capacity ? 2 * c->capacity : 64;
        c->levels = static_cast<folder_level*>(
            mem_grow(c->levels, c->depth * sizeof(folder_level), capacity * sizeof(folder_level)));
        c->capacity = capacity;
    }
    folder_level* level = &c->levels[c->depth++];
    level->dir = dir;
    level->length = length;
    level->name = name;
    level->name_length = wstr_length(name);
    level->has_time = plat_list_write_time(dir, &level->write_time);
    level->entries = 0;
    level->files = 0;
    level->waited_before = 0;
    level->has_id = id != nullptr;
    level->changed = false;
    if (id)
        level->id = *id;
}

static bool on_chain(const folder_chain* c, const plat_id& id)
{
    for (size_t i = 0; i < c->depth; i++) {
        const folder_level& level = c->levels[i];
        if (level.has_id && level.id.volume == id.volume && level.id.index == id.index)
            return true;
    }
    return false;
}

bool chain_open_top(folder_chain* c, const pchar* folder_path, const pchar* folder_name)
{
    *c = {};
    c->path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    wstr_copy(c->path, folder_path);
    to_long_path(c->path, long_path_buffer);
    plat_dir* top = plat_list_open({nullptr, c->path, long_path_buffer}, nullptr);
    if (!top)
        return false;
    plat_id id;
    push_level(c, top, wstr_length(c->path), folder_name, plat_list_id(top, &id) ? &id : nullptr);
    return true;
}

bool chain_next_entry(folder_chain* c, plat_entry* entry)
{
    folder_level* level = &c->levels[c->depth - 1];
    while (plat_list_next(level->dir, entry)) {
        level->entries++;
        if (c->read_ahead_depth == c->depth)
            plat_read_ahead_next();
        if (!is_dot_name(entry->name))
            return true;
    }
    return false;
}

bool chain_read_ahead(folder_chain* c)
{
    folder_level* level = &c->levels[c->depth - 1];
    // Across folders: a tree whose files were not in memory lately is read
    // ahead from a folder's first file on, so a folder of a few dozen files
    // gains too (its own count starts a batch or two late).
    const uint32_t recent_window = 128;
    if (++c->recent_files == recent_window) {
        c->cold = (plat_reads_waited() - c->recent_waited_before) * 4 >= recent_window;
        c->recent_files = 0;
        c->recent_waited_before = plat_reads_waited();
    }
    if (c->read_ahead_depth == c->depth)
        return false;
    // Files are read beside the walk, a few behind it: the reads that waited
    // since this folder's first file are counted, a file of the folder before
    // it read late among them.
    bool first = level->files++ == 0;
    if (first)
        level->waited_before = plat_reads_waited();
    uint64_t waited = plat_reads_waited() - level->waited_before;
    // Not at the first file of a tree in memory: a folder of one file would
    // only pay for it. Nor while most files come from memory: the helpers
    // look up every file after this one again, which a folder of a few files
    // not in memory does not pay for.
    // The first few files are asked of the page cache when opened: a cold
    // folder is known by its third file, however far the reads lag.
    const uint32_t asked_files = 4;
    if (!(first && c->cold) && (waited < 2 || waited * 4 < level->files))
        return level->files <= asked_files;
    uint32_t bytes = settings.opt_bufsize > 0 ? static_cast<uint32_t>(settings.opt_bufsize) : 0;
    plat_read_ahead_start(level->dir, level->entries, bytes);
    c->read_ahead_depth = c->depth;
    return false;
}

enter_result chain_enter(folder_chain* c, const plat_entry& entry)
{
    folder_level* level = &c->levels[c->depth - 1];
    if (!chain_compose(c, level->length, entry.name)) {
        c->passed = passed_too_long;
        return enter_passed;
    }
    size_t length = level->length + 1 + wstr_length(entry.name);
    const pchar* name = c->path + level->length + 1;
    to_long_path(c->path, long_path_buffer);
    bool through_link = false;
    plat_dir* dir = plat_list_open({level->dir, name, long_path_buffer}, &through_link);
    if (!dir)
        return enter_not_listed;
    plat_id id;
    bool has_id = plat_list_id(dir, &id);
    if (has_id && on_chain(c, id)) {
        // A link back into the chain being walked: walking it again would never end.
        plat_list_close(dir);
        c->passed = passed_loop;
        return enter_passed;
    }
    if (through_link && !plat_list_inside(dir, c->levels[0].dir)) {
        // Nothing outside the tree given is read as part of it or written to.
        plat_list_close(dir);
        c->passed = passed_outside;
        return enter_passed;
    }
    if (through_link && entry.link) {
        // A folder of the tree is walked once, under its own name: through
        // the link it would get digest files named after the link, and its
        // files would be read twice. Both the open and the listing must show
        // the link: a folder the open alone takes for one (an odd name whose
        // final path reads otherwise) is walked as before.
        plat_list_close(dir);
        c->passed = passed_link_inside;
        return enter_passed;
    }
    push_level(c, dir, length, name, has_id ? &id : nullptr);
    return enter_walked;
}

void chain_say_passed(const folder_chain* c, const plat_entry& entry)
{
    switch (c->passed) {
    case passed_too_long:
        printf("Skipped %s\n", printable_name(entry.name));
        break;
    case passed_loop:
        printf("Loop %s\n", printable_name(c->path));
        break;
    case passed_outside:
        printf("Outside %s\n", printable_name(c->path));
        tally.outside++;
        break;
    case passed_link_inside:
        print_reason(c->path + c->noted_from, "a link to a folder of the tree, not followed");
        tally.links++;
        break;
    }
}

const folder_level* chain_leave(folder_chain* c)
{
    if (c->read_ahead_depth == c->depth) {
        plat_read_ahead_stop();
        c->read_ahead_depth = 0;
    }
    folder_level* level = &c->levels[--c->depth];
    plat_list_close(level->dir);
    level->dir = nullptr;
    c->path[level->length] = 0;
    return level;
}

void chain_detach(folder_chain* c, detached_level* d)
{
    const folder_level& level = c->levels[c->depth - 1];
    // Room behind the path for "<separator><name><extension>", then the name.
    // Copied before the level leaves the chain: a stop for want of memory
    // still finds it there.
    size_t extension_room = 16;
    size_t name_at = level.length + 1 + level.name_length + extension_room;
    pchar* path = static_cast<pchar*>(mem_alloc((name_at + level.name_length + 1) * sizeof(pchar)));
    if (c->read_ahead_depth == c->depth) {
        plat_read_ahead_stop();
        c->read_ahead_depth = 0;
    }
    c->depth--;
    d->path = path;
    memcpy(d->path, c->path, level.length * sizeof(pchar));
    d->path[level.length] = 0;
    memcpy(d->path + name_at, level.name, level.name_length * sizeof(pchar));
    d->path[name_at + level.name_length] = 0;
    d->level = level;
    d->level.name = d->path + name_at;
    c->path[level.length] = 0;
}

void level_restore_time(pchar* path, const folder_level& level)
{
    // A folder this run did not change keeps its time without help.
    if (!level.changed || !level.has_time || plat_list_set_write_time(level.dir, level.write_time))
        return;
    pchar kept = path[level.length];
    path[level.length] = 0;
    printf("FAILED TO SET FILETIME %s\n", printable_name(path));
    path[level.length] = kept;
}

void detached_release(detached_level* d)
{
    plat_list_close(d->level.dir);
    mem_free(d->path);
    *d = {};
}

void chain_release(folder_chain* c)
{
    while (c->depth)
        chain_leave(c);
    mem_free(c->levels);
    mem_free(c->path);
    *c = {};
}
