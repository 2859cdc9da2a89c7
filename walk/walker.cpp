#include "walker.h"
#include <cstdio>
#include <cstring>
#include "algorithms.h"
#include "digest.h"
#include "folder_chain.h"
#include "lanes.h"
#include "settings.h"
#include "base.h"
#include "platform.h"
#include "support.h"
#include "tally.h"

// One level's digest files.
struct level_files {
    plat_handle handles[alg_count];
    unsigned not_created;          // bit 1 << algorithm: "Create" already reported
    unsigned created;              // bit 1 << algorithm: this run created the file
    unsigned written;              // bit 1 << algorithm: a line went into it
    digest_tail tails[alg_count];  // where each open file's next line goes, in its form
    unsigned settled;              // -update: bit 1 << algorithm, a file with content read or passed over
    unsigned passed_over;          // -update: bit 1 << algorithm, a file with content "Skipped"
    unsigned unknown;              // -update: of those, the ones whose lines could not be read at all
    listed_folder listed;          // -update: what the files with content list
    uint64_t last_queued;          // the number of its last file queued for hashing (files_queued)
    level_files* next_spare;
};

// Each level's digest files, indexed like the chain's levels; a slot is null
// until its level is entered, and again once its folder is retired.
struct digest_slots {
    level_files** levels;
    size_t capacity;
};

// A folder the walk has left while files of it still wait to be hashed: its
// digest files stay open until their lines are in, then it is finished.
struct retired_level {
    level_files* files;
    detached_level folder;
};
// Retired folders, oldest first, at most this many at once, holding at most
// a quarter of the descriptors the process may have: each keeps its listing
// and digest files open.
const size_t retired_capacity = 64;
static retired_level retired[retired_capacity];
static size_t retired_first = 0;
static size_t retired_count = 0;
static uint64_t retired_handles = 0;
static uint64_t retired_handle_limit = 0;
// Files handed to hash_queue that got or will get their lines, and those whose lines are in.
static uint64_t files_queued = 0;
static uint64_t files_delivered = 0;
// Records no slot holds, for reuse.
static level_files* spare_files = nullptr;

// The digest module's buffers, for the whole walk.
static digest_buffers digest_space = {};

// The walk in hand, for a stop's restore.
static folder_chain* walking_chain = nullptr;
static digest_slots* walking_slots = nullptr;
// What the walk in hand found: part of the tree left without digest lines.
static bool part_missed = false;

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
// Every record holds a handle or invalid_handle, so a stop may close them all.
static level_files* open_slots(digest_slots* slots, size_t depth)
{
    if (depth > slots->capacity) {
        size_t capacity = slots->capacity ? 2 * slots->capacity : 64;
        slots->levels = static_cast<level_files**>(
            mem_grow(slots->levels, slots->capacity * sizeof *slots->levels, capacity * sizeof *slots->levels));
        memset(slots->levels + slots->capacity, 0, (capacity - slots->capacity) * sizeof *slots->levels);
        slots->capacity = capacity;
    }
    level_files*& files = slots->levels[depth - 1];
    if (!files) {
        files = spare_files;
        if (files) {
            spare_files = files->next_spare;
        } else {
            files = static_cast<level_files*>(mem_alloc(sizeof *files));
            memset(files, 0, sizeof *files);
            for (plat_handle& h : files->handles)
                h = invalid_handle;
        }
    }
    files->last_queued = 0;
    files->not_created = 0;
    files->created = 0;
    files->written = 0;
    files->settled = 0;
    files->passed_over = 0;
    files->unknown = 0;
    listed_clear(&files->listed);
    return files;
}

// How many of a level's digest files are open.
static uint64_t open_count(const level_files* files)
{
    uint64_t count = 0;
    for (plat_handle h : files->handles)
        count += h != invalid_handle;
    return count;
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

// What the digest module needs of a level: path holds the level's path.
static digest_folder digest_folder_of(const pchar* path, const folder_level& level)
{
    return {level.dir, path, level.length, level.name, level.name_length};
}

// Removes the digest files of a level that this run created and wrote no
// line into: an empty digest file is one that md5sum -c refuses. path holds
// the level's path.
static void remove_unused(const pchar* path, const folder_level& level, level_files* files)
{
    for (int a = 0; a < alg_count; a++)
        if ((files->created & (1u << a)) && !files->tails[a].wrote)
            remove_digest_file(&digest_space, digest_folder_of(path, level), static_cast<algorithm>(a));
    files->created = 0;
}

// Finishes the oldest retired folder: closes its digest files, removes the
// unused ones, puts its time back and closes its listing.
static void finish_oldest_retired()
{
    retired_level* r = &retired[retired_first];
    retired_handles -= 1 + open_count(r->files);
    close_slots(r->files);
    remove_unused(r->folder.path, r->folder.level, r->files);
    detached_finish(&r->folder);
    r->files->next_spare = spare_files;
    spare_files = r->files;
    r->files = nullptr;
    retired_first = (retired_first + 1) % retired_capacity;
    retired_count--;
}

void restore_walk_times()
{
    if (!walking_chain)
        return;
    while (retired_count)
        finish_oldest_retired();
    for (size_t i = walking_chain->depth; i-- > 0;) {
        if (i < walking_slots->capacity && walking_slots->levels[i]) {
            close_slots(walking_slots->levels[i]);
            remove_unused(walking_chain->path, walking_chain->levels[i], walking_slots->levels[i]);
        }
    }
    chain_restore_times(walking_chain);
}

// "Create <path>" for a digest file that cannot be created, once per folder
// and algorithm, and why on standard error; the path is in the path buffer
// unless it passes the bound.
static void report_not_created(folder_chain* c, const folder_level* level, level_files* files, algorithm a,
                               digest_open result, const char* why)
{
    if (files->not_created & (1u << a))
        return;
    files->not_created |= 1u << a;
    part_missed = true;
    tally.not_created++;
    if (result == digest_not_created) {
        printf("Create %s\n", printable_name(digest_space.path));
        print_reason(digest_space.path, why);
        return;
    }
    c->path[level->length] = 0;  // the folder's name, if it lies in the path, ends there too
    printf("Create %s", printable_name(c->path));
    printf("%c%s", static_cast<char>(path_separator), printable_name(level->name));
    printf("%s\n", printable_name(algorithms[a].extension));
    fflush(stdout);
    fprintf(stderr, "%s: %s", program_name, printable_name(c->path));
    fprintf(stderr, "%c%s", static_cast<char>(path_separator), printable_name(level->name));
    fprintf(stderr, "%s: %s\n", printable_name(algorithms[a].extension), why);
}

// Opens the algorithm's digest file on a file's first need; with -update a
// file with content is read once and kept open for adding lines.
static void open_digest(folder_chain* c, level_files* files, algorithm a)
{
    const folder_level* level = &c->levels[c->depth - 1];
    unsigned bit = 1u << a;
    if (files->settled & bit)
        return;
    files->tails[a] = new_tail;
    digest_folder folder = digest_folder_of(c->path, *level);
    digest_open result;
    if (settings.opt_update) {
        bool lines_known = false;
        result = open_digest_update(&digest_space, folder, a, &files->listed, &files->tails[a], &files->handles[a],
                                    &lines_known);
        if (result == digest_updating || result == digest_kept)
            files->settled |= bit;
        if (result == digest_kept) {
            files->passed_over |= bit;
            if (!lines_known)
                files->unknown |= bit;
        }
    } else {
        result = open_digest_file(&digest_space, folder, a, &files->handles[a]);
    }
    if (result == digest_created) {
        files->created |= bit;
        c->levels[c->depth - 1].changed = true;
    }
    // The backend's error is taken first: the next call may change it.
    if (result == digest_not_created)
        report_not_created(c, level, files, a, result, plat_last_error_text());
    if (result == digest_beyond_bound)
        report_not_created(c, level, files, a, result, "path too long");
}

// Hashes one file into the folder's digest files, its lines written once its
// batch is hashed; false when it cannot be opened or read or changed meanwhile
// ("Open", "Read" or "Changed" printed, no line written). A link out of the
// tree gets no line either.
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
    size_t name_length = 0;
    const char* utf8_name = plat_utf8(entry.name, &name_length);
    // With -update, a file that an open digest file lists already gets no line there.
    const listed_file* listed = settings.opt_update ? listed_find(&files->listed, utf8_name, name_length) : nullptr;
    // A digest file passed over gets no line for a file it does not list.
    for (int a = 0; a < alg_count; a++)
        if ((files->passed_over & (1u << a)) && ((files->unknown & (1u << a)) || !(listed && listed_hex(&files->listed, listed, static_cast<algorithm>(a)))))
            part_missed = true;
    if (!any_open)
        return true;
    unsigned wanted = 0;
    for (int a = 0; a < alg_count; a++)
        if (h[a] != invalid_handle && !(listed && listed_hex(&files->listed, listed, static_cast<algorithm>(a))))
            wanted |= 1u << a;
    if (!wanted)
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
    hash_result hashed = hash_queue(level->dir, c->levels[0].dir, c->path + level->length + 1, c->path, wanted,
                                    files);
    if (hashed == hash_done)
        files->last_queued = ++files_queued;
    return hashed != hash_failed;
}

// Records that a line went into the level's digest file of the algorithm.
static void mark_written(level_files* files, algorithm a)
{
    if (!(files->written & (1u << a)))
        tally.written++;
    files->written |= 1u << a;
}

// One folder's hashed files, as the lines of one of its digest files.
struct batch_lines {
    const batch_entry* batch;
    algorithm a;
};

static bool batch_line(size_t index, void* context, new_line* line)
{
    const batch_lines* lines = static_cast<const batch_lines*>(context);
    const batch_entry& file = lines->batch[index];
    if (!(file.wanted & (1u << lines->a)))
        return false;
    line->name = plat_utf8(file.name, &line->name_length);
    line->digest = {file.crc, file.digests[lines->a]};
    return true;
}

// Writes one folder's hashed files' lines into its digest files, all of
// them for a digest file in one write.
static void write_folder_lines(const batch_entry* batch, uint32_t count)
{
    level_files* files = static_cast<level_files*>(batch[0].owner);
    for (int a = 0; a < alg_count; a++) {
        if (files->handles[a] == invalid_handle)
            continue;
        batch_lines lines = {batch, static_cast<algorithm>(a)};
        append_lines(&digest_space, files->handles[a], &files->tails[a], lines.a, count, batch_line, &lines);
        if (files->tails[a].wrote)
            mark_written(files, lines.a);
    }
}

// Writes hashed files' lines, each folder's run of files into its own
// digest files, then finishes the retired folders whose files all have theirs.
static void write_lines(const batch_entry* batch, uint32_t count)
{
    for (uint32_t first = 0; first < count;) {
        uint32_t end = first + 1;
        while (end < count && batch[end].owner == batch[first].owner)
            end++;
        write_folder_lines(batch + first, end - first);
        first = end;
    }
    files_delivered += count;
    while (retired_count && retired[retired_first].files->last_queued <= files_delivered)
        finish_oldest_retired();
}

// Closes the deepest level's digest files in algorithm order, removes the
// unused ones it created, restores its time through the listing the walk
// holds when this run changed it, then closes that. A folder whose files
// still wait to be hashed is retired instead, and finished once their lines
// are in, so that the lanes hash them while the walk goes on; folders are
// finished in the order the walk leaves them.
static void finish_level(folder_chain* c, digest_slots* slots)
{
    level_files*& files = slots->levels[c->depth - 1];
    uint64_t handles = 1 + open_count(files);
    // Files the walk would hash itself anyway (a folder of a few tiny files) gain nothing from waiting.
    if (retired_count == retired_capacity || retired_handles + handles > retired_handle_limit ||
        (retired_count == 0 && !hash_beside_walk()))
        hash_settle();
    if (retired_count == 0 && files->last_queued <= files_delivered) {
        close_slots(files);
        remove_unused(c->path, c->levels[c->depth - 1], files);
        chain_restore_deepest(c);
        chain_leave(c);
        return;
    }
    // Its lines need no -update listing any more: the memory goes now.
    listed_release(&files->listed);
    retired_level* r = &retired[(retired_first + retired_count) % retired_capacity];
    r->files = files;
    files = nullptr;
    chain_detach(c, &r->folder);
    retired_count++;
    retired_handles += handles;
}

// Called for a folder just entered: when it is one the walk has retired (a
// link led back to it), that one is finished first, and this one gets back
// the time that one had before the walk changed it.
static void meet_retired(folder_chain* c)
{
    folder_level* level = &c->levels[c->depth - 1];
    for (size_t i = 0; i < retired_count && level->has_id; i++) {
        const folder_level& old = retired[(retired_first + i) % retired_capacity].folder.level;
        if (old.has_id && old.id.volume == level->id.volume && old.id.index == level->id.index) {
            level->has_time = old.has_time;
            level->write_time = old.write_time;
            hash_settle();
            return;
        }
    }
}

walk_end hash_folder(const pchar* folder_path, const pchar* folder_name)
{
    folder_chain c = {};
    digest_slots slots = {};
    walking_chain = &c;
    walking_slots = &slots;
    walk_end end = walk_complete;
    part_missed = false;
    files_queued = 0;
    files_delivered = 0;
    retired_handles = 0;
    retired_handle_limit = plat_open_limit() / 4;
    set_batch_sink(write_lines);
    if (!chain_open_top(&c, folder_path, folder_name)) {
        const char* why = plat_last_error_text();
        printf("Open %s\n", printable_name(folder_path));
        print_reason(folder_path, why);
        end = walk_not_listed;
    } else {
        open_slots(&slots, 1);
    }
    while (c.depth) {
        if (plat_interrupted()) {
            hash_settle();  // every file printed gets its lines
            interrupted_stop();
        }
        plat_entry entry;
        if (!chain_next_entry(&c, &entry)) {
            finish_level(&c, &slots);
            continue;
        }
        if (entry.kind == entry_folder) {
            if (!settings.opt_recurse)
                continue;
            // A folder's lines go in before the walk goes below it; the files
            // of folders it has left may still be hashed meanwhile.
            if (slots.levels[c.depth - 1]->last_queued > files_delivered)
                hash_settle();
            enter_result result = chain_enter(&c, entry);
            if (result == enter_walked) {
                open_slots(&slots, c.depth);
                meet_retired(&c);
            }
            else if (result == enter_not_listed) {
                const char* why = plat_last_error_text();
                printf("Skipped %s\n", printable_name(c.path));  // nothing written there: its time stays
                print_reason(c.path, why);
                part_missed = true;
                tally.not_listed++;
            }
            continue;
        }
        if (is_digest_extension(find_extension(entry.name)))
            continue;
        if (entry.kind == entry_other) {
            printf("Skipped %s\n", printable_name(entry.name));
            continue;
        }
        if (!hash_entry_file(&c, slots.levels[c.depth - 1], entry))
            end = walk_incomplete;
    }
    hash_settle();  // the folders retired last are finished
    if (part_missed && end == walk_complete)
        end = walk_incomplete;
    walking_chain = nullptr;
    walking_slots = nullptr;
    chain_release(&c);
    for (size_t i = 0; i < slots.capacity; i++) {
        if (slots.levels[i]) {
            slots.levels[i]->next_spare = spare_files;
            spare_files = slots.levels[i];
        }
    }
    mem_free(slots.levels);
    digest_buffers_release(&digest_space);
    while (spare_files) {
        level_files* files = spare_files;
        spare_files = files->next_spare;
        listed_release(&files->listed);
        mem_free(files);
    }
    return end;
}
