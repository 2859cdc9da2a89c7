#include "check_walk.h"
#include <cstdio>
#include <cstring>
#include "algorithms.h"
#include "digest_lines.h"
#include "digest_files.h"
#include "digest_reading.h"
#include "folder_chain.h"
#include "lanes.h"
#include "listed_files.h"
#include "settings.h"
#include "base.h"
#include "platform.h"
#include "support.h"
#include "walker.h"

check_counts counts;

static size_t top_length;
// One per level of the chain, reused by the next folder at the same depth.
static listed_folder* folders;
static size_t folder_capacity;

// The walk in hand, for judging a batch's files.
static folder_chain* walking_chain = nullptr;

// Writes the path in the chain's buffer relative to the top folder.
static void put_relative(const folder_chain* c)
{
    size_t length = 0;
    const char* text = plat_utf8(c->path + top_length + 1, &length);
    put_printable(text, length);
}

static void report(const folder_chain* c, const char* what)
{
    put_relative(c);
    fputs(what, stdout);
}

static listed_folder* folder_at(size_t depth)
{
    if (depth >= folder_capacity) {
        size_t capacity = folder_capacity ? 2 * folder_capacity : 64;
        folders = static_cast<listed_folder*>(
            mem_grow(folders, folder_capacity * sizeof(listed_folder), capacity * sizeof(listed_folder)));
        memset(folders + folder_capacity, 0, (capacity - folder_capacity) * sizeof(listed_folder));
        folder_capacity = capacity;
    }
    return &folders[depth];
}

struct bad_line_context {
    folder_chain* c;
    const folder_level* level;
    algorithm a;
};

// "Photos/Photos.md5: line 3: not a digest line"
static void report_bad_line(size_t line_number, void* context)
{
    bad_line_context* b = static_cast<bad_line_context*>(context);
    const folder_level& level = *b->level;
    compose_digest_name(b->c->path, level.length, level.name, level.name_length, b->a);
    put_relative(b->c);
    printf(": line %llu: not a digest line\n", static_cast<unsigned long long>(line_number));
    b->c->path[level.length] = 0;
    counts.bad_lines++;
}

static void read_digest_file(folder_chain* c, const folder_level& level, listed_folder* f, algorithm a)
{
    const pchar* name = compose_digest_name(c->path, level.length, level.name, level.name_length, a);
    if (!name)
        return;
    to_long_path(c->path, long_path_buffer);
    plat_loc where = {level.dir, name, long_path_buffer};
    // Only the file standing under the name itself, as its one hard link, is
    // read: what a link there leads to is no part of the tree, and -update
    // would not add to a second hard link.
    plat_handle file = plat_file_open_own(where);
    if (file == invalid_handle) {
        if (plat_entry_exists(where)) {
            printf("Skipped %s\n", printable_name(c->path));
            counts.found++;
            counts.unread++;
        }
        return;
    }
    // An empty digest file lists nothing, as quillmar would fill it afresh.
    uint64_t size = 0;
    if (plat_file_size(file, &size) && size == 0) {
        plat_file_close(file);
        return;
    }
    counts.found++;
    size_t length = 0;
    text_encoding encoding;
    text_read read = listed_read_text(f, a, file, &length, &encoding);
    plat_file_close(file);
    if (read == text_too_big) {
        printf("Skipped %s\n", printable_name(c->path));
        counts.unread++;
        return;
    }
    if (read == text_unreadable) {
        report(c, ": cannot be read\n");
        counts.unread++;
        return;
    }
    f->present = static_cast<uint8_t>(f->present | (1u << a));
    bad_line_context context = {c, &level, a};
    text_reading lines;
    read_digest_text(c, a, length, f, false, false, report_bad_line, &context, &lines);
}

// Reads the digest files of the folder just put on the chain.
static void load_folder(folder_chain* c)
{
    const folder_level& level = c->levels[c->depth - 1];
    listed_folder* f = folder_at(c->depth - 1);
    listed_clear(f);
    if (level.name_length == 0)
        return;  // a folder without a name of its own has no digest files
    for (int a = 0; a < alg_count; a++)
        if (settings.*algorithms[a].opt)
            read_digest_file(c, level, f, static_cast<algorithm>(a));
    c->path[level.length] = 0;
}

// Writes ", not in md5, sfv": the folder's digest files that lack the file.
static void put_lacking(unsigned lacking)
{
    const char* lead = ", not in ";
    for (int a = 0; a < alg_count; a++) {
        if (lacking & (1u << a)) {
            printf("%s%s", lead, algorithms[a].option);
            lead = ", ";
        }
    }
}

static void check_file(folder_chain* c, listed_file* file)
{
    const folder_level& level = c->levels[c->depth - 1];
    file->seen = true;
    unsigned wanted = 0;
    for (int a = 0; a < alg_count; a++)
        if (listed_hex(folder_at(c->depth - 1), file, static_cast<algorithm>(a)))
            wanted |= 1u << a;
    chain_read_ahead(c);
    hash_result hashed = hash_queue(level.dir, c->levels[0].dir, c->path + level.length + 1, c->path, wanted, file);
    if (hashed == hash_failed) {
        // "Open", "Read" or "Changed" is its report.
        counts.failed++;
        counts.unreadable++;
    }
    if (hashed == hash_outside)
        counts.unverified++;  // "Outside" is its report; what lies there is not the tree's
}

// Writes the path of the file name in the deepest folder relative to the top
// folder, the path buffer left as it was.
static void put_file(folder_chain* c, const pchar* name)
{
    const folder_level& level = c->levels[c->depth - 1];
    if (level.length > top_length) {
        pchar kept = c->path[level.length];
        c->path[level.length] = 0;
        put_relative(c);
        c->path[level.length] = kept;
        fputc(static_cast<char>(path_separator), stdout);
    }
    size_t length = 0;
    const char* text = plat_utf8(name, &length);
    put_printable(text, length);
}

// Judges a hashed file of the deepest folder (its batch is settled before the
// walk moves) against the lines that list it.
static void judge_file(const batch_entry& hashed)
{
    folder_chain* c = walking_chain;
    const listed_file* file = static_cast<const listed_file*>(hashed.owner);
    unsigned lacking = folder_at(c->depth - 1)->present;
    const char* hex[alg_count];
    for (int a = 0; a < alg_count; a++)
        hex[a] = listed_hex(folder_at(c->depth - 1), file, static_cast<algorithm>(a));
    uint8_t crc[4];
    memcpy(crc, &hashed.crc, 4);
    unsigned wrong = 0;
    for (int a = 0; a < alg_count; a++) {
        algorithm alg = static_cast<algorithm>(a);
        const uint8_t* digest = a == alg_sfv ? crc : hashed.digests[a];
        if (hex[a] && (!hex_matches(alg, hex[a], digest) || (file->conflicting & (1u << a))))
            wrong |= 1u << a;
        if (hex[a])
            lacking &= ~(1u << a);
    }
    // A digest file cut short by a stopped run lacks files the others list.
    if (lacking)
        counts.incomplete++;
    if (!wrong) {
        counts.ok++;
        if (!settings.opt_quiet || lacking) {
            put_file(c, hashed.name);
            fputs(": OK", stdout);
            put_lacking(lacking);
            fputc('\n', stdout);
        }
        return;
    }
    counts.failed++;
    put_file(c, hashed.name);
    fputs(": FAILED (", stdout);
    const char* comma = "";
    for (int a = 0; a < alg_count; a++) {
        if (wrong & (1u << a)) {
            printf("%s%s", comma, algorithms[a].option);
            comma = ", ";
        }
    }
    fputc(')', stdout);
    put_lacking(lacking);
    fputc('\n', stdout);
}

// A file of the folder in hand: checked when listed, else reported new.
static void handle_file(folder_chain* c, const plat_entry& entry)
{
    const folder_level& level = c->levels[c->depth - 1];
    if (level.name_length == 0)
        return;  // a root's own files have no digest files ("Root" said before the walk)
    size_t name_length = 0;
    const char* name = plat_utf8(entry.name, &name_length);
    listed_file* file = listed_find(folder_at(c->depth - 1), name, name_length);
    if (!file && is_digest_extension(find_extension(entry.name)))
        return;
    // What cannot be read as a file is never hashed; when listed it is there all the same.
    if (entry.kind != entry_file || breaks_line(entry.name) || !chain_compose(c, level.length, entry.name)) {
        hash_settle();  // the files before it are judged first
        printf("Skipped %s\n", printable_name(entry.name));
        if (file) {
            file->seen = true;
            counts.unverified++;
        }
        return;
    }
    if (file) {
        check_file(c, file);
        return;
    }
    hash_settle();
    // A link out of the tree is no new file of it: quillmar passes it over too.
    bool outside = false;
    to_long_path(c->path, long_path_buffer);
    plat_handle opened = plat_file_open_read({level.dir, c->path + level.length + 1, long_path_buffer},
                                             c->levels[0].dir, &outside);
    if (opened != invalid_handle)
        plat_file_close(opened);
    if (outside) {
        printf("Outside %s\n", printable_name(c->path));
        return;
    }
    counts.fresh++;
    report(c, ": NEW\n");
}

// A folder that the folder's digest files list is there, though never hashed.
static void pass_listed_folder(folder_chain* c, const plat_entry& entry)
{
    size_t name_length = 0;
    const char* name = plat_utf8(entry.name, &name_length);
    listed_file* file = listed_find(folder_at(c->depth - 1), name, name_length);
    if (!file)
        return;
    file->seen = true;
    counts.unverified++;
    printf("Skipped %s\n", printable_name(entry.name));
}

static void judge_files(const batch_entry* files, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        judge_file(files[i]);
}

// Reports every file the folder's digest files list that its listing lacked.
static void report_missing(folder_chain* c)
{
    const folder_level& level = c->levels[c->depth - 1];
    const listed_folder* f = folder_at(c->depth - 1);
    c->path[level.length] = 0;
    for (size_t i = 0; i < f->count; i++) {
        const listed_file& file = f->files[i];
        if (file.seen)
            continue;
        counts.missing++;
        if (level.length > top_length) {
            put_relative(c);
            fputc(static_cast<char>(path_separator), stdout);
        }
        put_printable(listed_name(f, &file), file.name_length);
        fputs(": MISSING\n", stdout);
    }
}

bool check_tree(const pchar* top_path, const pchar* top_name)
{
    folder_chain c;
    top_length = wstr_length(top_path);
    walking_chain = &c;
    set_batch_sink(judge_files);
    if (!chain_open_top(&c, top_path, top_name)) {
        // As quillmar says it: nothing is checked.
        const char* why = plat_last_error_text();
        printf("Open %s\n", printable_name(top_path));
        print_reason(top_path, why);
        chain_release(&c);
        return false;
    }
    load_folder(&c);
    while (c.depth) {
        plat_entry entry;
        if (!chain_next_entry(&c, &entry)) {
            hash_settle();
            report_missing(&c);
            chain_leave(&c);
            continue;
        }
        if (entry.kind == entry_folder) {
            hash_settle();  // the folder's files are judged before the walk moves on
            pass_listed_folder(&c, entry);
            if (!settings.opt_recurse)
                continue;
            enter_result entered = chain_enter(&c, entry);
            if (entered == enter_walked) {
                load_folder(&c);
            } else if (entered == enter_not_listed) {
                report(&c, ": cannot be listed\n");
                counts.unlisted++;
            }
            continue;
        }
        handle_file(&c, entry);
    }
    walking_chain = nullptr;
    chain_release(&c);
    for (size_t i = 0; i < folder_capacity; i++)
        listed_release(&folders[i]);
    mem_free(folders);
    folders = nullptr;
    folder_capacity = 0;
    return true;
}
