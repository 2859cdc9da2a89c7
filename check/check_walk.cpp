// The check of one tree: every folder's digest files read, every file they list hashed and judged.
#include "check_walk.h"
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
#include "walker.h"

struct check_walk;

// A folder of the tree and the lines its digest files hold: the walk's while
// it lists the folder, then left until its last file is judged (a mark queued
// behind its files says so), while the walk goes on.
struct check_folder {
    listed_folder listed;
    pchar* path;          // its own copy of the folder's path: its files are judged after the walk has moved on
    size_t length;
    size_t path_capacity;  // units
    check_walk* walk;
    check_folder* next;   // among the spare ones
};

// What one check of a tree keeps while it walks.
struct check_walk {
    folder_chain chain;
    size_t top_length;
    check_folder** walking;     // the folder of each level of the chain
    size_t walking_capacity;
    check_folder* spare;        // judged, kept for their buffers
    size_t left;                // folders left whose mark is queued
    uint64_t left_bytes;        // their digest files' text
    digest_buffers digests;
    check_counts* counts;
};

// Folders left unjudged at once at most, and the text of their digest files:
// beyond either the walk waits for them, so memory stays bounded.
const size_t left_folders_max = 64;
const uint64_t left_bytes_max = 8 << 20;
// A spare folder keeps buffers up to this size for the next one.
const uint64_t spare_bytes_max = 1 << 20;

// Writes the path relative to the top folder.
static void put_relative(const check_walk* w, const pchar* path)
{
    size_t length = 0;
    const char* text = plat_utf8(path + w->top_length + 1, &length);
    put_printable(text, length);
}

// Says on standard error why the path (relative to the top folder) is as reported.
static void note_relative(const check_walk* w, const pchar* path, const char* why)
{
    print_reason(path + w->top_length + 1, why);
}

// Writes the path in the chain's buffer relative to the top folder, then what.
static void report(const check_walk* w, const char* what)
{
    put_relative(w, w->chain.path);
    fputs(what, stdout);
}

// The bytes of the folder's digest files it holds.
static uint64_t text_bytes(const check_folder* f)
{
    uint64_t bytes = 0;
    for (const digest_text& t : f->listed.text)
        bytes += t.capacity;
    return bytes;
}

// The folder of the deepest level.
static check_folder* deepest(check_walk* w)
{
    return w->walking[w->chain.depth - 1];
}

// Gives the level just put on the chain a folder, with a copy of its path and no lines yet.
static check_folder* take_folder(check_walk* w)
{
    folder_chain* c = &w->chain;
    if (c->depth > w->walking_capacity) {
        size_t capacity = w->walking_capacity ? 2 * w->walking_capacity : 64;
        w->walking = static_cast<check_folder**>(
            mem_grow(w->walking, w->walking_capacity * sizeof *w->walking, capacity * sizeof *w->walking));
        w->walking_capacity = capacity;
    }
    check_folder* f = w->spare;
    if (f) {
        w->spare = f->next;
    } else {
        f = static_cast<check_folder*>(mem_alloc(sizeof *f));
        memset(f, 0, sizeof *f);
        f->walk = w;
    }
    const folder_level& level = c->levels[c->depth - 1];
    if (level.length + 1 > f->path_capacity) {
        mem_free(f->path);
        f->path_capacity = level.length + 1;
        f->path = static_cast<pchar*>(mem_alloc(f->path_capacity * sizeof(pchar)));
    }
    memcpy(f->path, c->path, level.length * sizeof(pchar));
    f->path[level.length] = 0;
    f->length = level.length;
    listed_clear(&f->listed);
    w->walking[c->depth - 1] = f;
    return f;
}

// Takes back a judged folder; one that held much keeps none of it.
static void spare_folder(check_walk* w, check_folder* f)
{
    if (text_bytes(f) > spare_bytes_max)
        listed_release(&f->listed);
    f->next = w->spare;
    w->spare = f;
}

// "Photos/Photos.md5: line 3: not a digest line", or for a line that names
// two files of the folder "Photos/Photos.md5: line 3: names both ' a' and 'a'"
static void report_bad_line(const pchar* digest_path, size_t line_number, const two_names* both, void* context)
{
    check_walk* w = static_cast<check_walk*>(context);
    hash_settle();  // the files judged before this folder come first
    put_relative(w, digest_path);
    w->counts->bad_lines++;
    if (!both) {
        printf(": line %llu: not a digest line\n", static_cast<unsigned long long>(line_number));
        return;
    }
    printf(": line %llu: names both '", static_cast<unsigned long long>(line_number));
    put_printable(both->first, both->first_length);
    fputs("' and '", stdout);
    put_printable(both->second, both->second_length);
    fputs("'\n", stdout);
    fflush(stdout);
    char why[128];
    snprintf(why, sizeof why, "line %llu: either file may be the one listed, so neither is verified; "
             "remove one, or let -update add a line for the other", static_cast<unsigned long long>(line_number));
    print_reason(digest_path, why);
}

// Reads the digest file of the algorithm at where (its path in w->digests.path) into f.
static void load_digest_file(check_walk* w, const digest_folder& folder, listed_folder* f, algorithm a,
                             const plat_loc& where)
{
    check_counts& counts = *w->counts;
    // Only the file standing under the name itself, as its one hard link, is
    // read: what a link there leads to is no part of the tree, and -update
    // would not add to a second hard link.
    plat_handle file = plat_file_open_own(where);
    if (file == invalid_handle) {
        char why[256];
        snprintf(why, sizeof why, "%s", plat_last_error_text());  // before the next call changes it
        if (plat_entry_exists(where)) {
            hash_settle();
            printf("Skipped %s\n", printable_name(w->digests.path));
            print_reason(w->digests.path, why);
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
    read_result read = read_digest_file(&w->digests, folder, a, file, read_to_check, f, report_bad_line, w, nullptr);
    plat_file_close(file);
    if (read == read_too_big || read == read_unreadable)
        hash_settle();
    if (read == read_too_big) {
        printf("Skipped %s\n", printable_name(w->digests.path));
        print_reason(w->digests.path, "too big to hold");
        counts.unread++;
        return;
    }
    if (read == read_unreadable) {
        put_relative(w, w->digests.path);
        fputs(": cannot be read\n", stdout);
        counts.unread++;
    }
}

// Gives the folder just put on the chain its state and reads its digest
// files: those named after it, then those named after something else (a
// renamed folder's), every line of each.
static void load_folder(check_walk* w)
{
    const folder_level& level = w->chain.levels[w->chain.depth - 1];
    listed_folder* f = &take_folder(w)->listed;
    if (level.name_length == 0)
        return;  // a folder without a name of its own has no digest files
    digest_folder folder = {level.dir, w->chain.path, level.length, level.name, level.name_length};
    plat_loc where;
    for (int a = 0; a < alg_count; a++)
        if (settings.*algorithms[a].opt && digest_locate(&w->digests, folder, static_cast<algorithm>(a), &where))
            load_digest_file(w, folder, f, static_cast<algorithm>(a), where);
    // One that the folder's own digest files list is one of its files, checked as such.
    const pchar* names = nullptr;
    size_t count = other_digest_files(&w->digests, folder, &names);
    for (size_t i = 0; i < count; names += wstr_length(names) + 1, i++) {
        algorithm a;
        size_t length = 0;
        const char* utf8 = plat_utf8(names, &length);
        if (digest_algorithm_of(names, &a) && settings.*algorithms[a].opt && !listed_find(f, utf8, length) &&
            digest_locate_named(&w->digests, folder, names, &where))
            load_digest_file(w, folder, f, a, where);
    }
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

static void check_file(check_walk* w, listed_file* file)
{
    folder_chain* c = &w->chain;
    const folder_level& level = c->levels[c->depth - 1];
    check_folder* f = deepest(w);
    file->seen = true;
    unsigned wanted = 0;
    for (int a = 0; a < alg_count; a++)
        if (listed_hex(&f->listed, file, static_cast<algorithm>(a)))
            wanted |= 1u << a;
    bool ask_cache = chain_read_ahead(c);
    // The batch hands the folder back with the file: judge_file finds its lines again by its name.
    hash_result hashed = hash_queue(level.dir, c->levels[0].dir, c->path + level.length + 1, c->path, wanted, f,
                                    ask_cache);
    if (hashed == hash_failed) {
        // "Open", "Read" or "Changed" is its report.
        w->counts->failed++;
        w->counts->unreadable++;
    }
    if (hashed == hash_outside)
        w->counts->unverified++;  // "Outside" is its report; what lies there is not the tree's
    if (hashed == hash_dangling) {
        // Its bytes are gone: missing, as quillmar would not list it now.
        file->seen = false;
        note_relative(w, c->path, dangling_link_text);
    }
}

// Writes the path of the file name in the folder relative to the top folder.
static void put_file(const check_folder* f, const pchar* name)
{
    if (f->length > f->walk->top_length) {
        put_relative(f->walk, f->path);
        fputc(static_cast<char>(path_separator), stdout);
    }
    size_t length = 0;
    const char* text = plat_utf8(name, &length);
    put_printable(text, length);
}

// Judges a hashed file of the folder against the lines that list it.
static void judge_file(check_folder* folder, const batch_entry& hashed)
{
    check_counts& counts = *folder->walk->counts;
    listed_folder* f = &folder->listed;
    size_t name_length = 0;
    const char* name = plat_utf8(hashed.name, &name_length);
    const listed_file* file = listed_find(f, name, name_length);
    unsigned lacking = f->present;
    const char* hex[alg_count];
    for (int a = 0; a < alg_count; a++)
        hex[a] = listed_hex(f, file, static_cast<algorithm>(a));
    unsigned wrong = 0;
    for (int a = 0; a < alg_count; a++) {
        algorithm alg = static_cast<algorithm>(a);
        digest_value digest = {hashed.crc, hashed.digests[a]};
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
            put_file(folder, hashed.name);
            fputs(": OK", stdout);
            put_lacking(lacking);
            fputc('\n', stdout);
        }
        return;
    }
    counts.failed++;
    put_file(folder, hashed.name);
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
static void handle_file(check_walk* w, const plat_entry& entry)
{
    folder_chain* c = &w->chain;
    const folder_level& level = c->levels[c->depth - 1];
    if (level.name_length == 0)
        return;  // a root's own files have no digest files ("Root" said before the walk)
    size_t name_length = 0;
    const char* name = plat_utf8(entry.name, &name_length);
    listed_file* file = listed_find(&deepest(w)->listed, name, name_length);
    if (!file && is_digest_extension(find_extension(entry.name)))
        return;
    if (file && file->undecided) {
        file->seen = true;  // its line is reported: neither verified nor new
        return;
    }
    // What cannot be read as a file is never hashed; when listed it is there all the same.
    if (entry.kind != entry_file || breaks_line(entry.name) || !chain_compose(c, level.length, entry.name)) {
        hash_settle();  // the files before it are judged first
        printf("Skipped %s\n", printable_name(entry.name));
        print_reason(entry.name, entry.kind != entry_file ? "not a regular file"
                                 : breaks_line(entry.name) ? "its name holds a line break"
                                                           : "path too long");
        if (file) {
            file->seen = true;
            w->counts->unverified++;
        }
        return;
    }
    if (entry.dangling) {
        // Never a file of the tree: quillmar passes it over too. Listed, it is missing.
        hash_settle();
        note_relative(w, c->path, dangling_link_text);
        return;
    }
    if (file) {
        check_file(w, file);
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
    if (opened == invalid_handle && plat_link_dangles({level.dir, c->path + level.length + 1, long_path_buffer})) {
        note_relative(w, c->path, dangling_link_text);
        return;
    }
    w->counts->fresh++;
    report(w, ": NEW\n");
}

// A folder that the folder's digest files list is there, though never hashed.
static void pass_listed_folder(check_walk* w, const plat_entry& entry)
{
    size_t name_length = 0;
    const char* name = plat_utf8(entry.name, &name_length);
    listed_file* file = listed_find(&deepest(w)->listed, name, name_length);
    if (!file || file->undecided)
        return;
    file->seen = true;
    w->counts->unverified++;
    hash_settle();
    printf("Skipped %s\n", printable_name(entry.name));
    print_reason(entry.name, "a folder");
}

// Reports every file the folder's digest files list that its listing lacked.
static void report_missing(check_folder* folder)
{
    const listed_folder* f = &folder->listed;
    for (size_t i = 0; i < f->count; i++) {
        const listed_file& file = f->files[i];
        if (file.seen || file.undecided)
            continue;
        folder->walk->counts->missing++;
        if (folder->length > folder->walk->top_length) {
            put_relative(folder->walk, folder->path);
            fputc(static_cast<char>(path_separator), stdout);
        }
        put_printable(listed_name(f, &file), file.name_length);
        fputs(": MISSING\n", stdout);
    }
}

// The batch sink: each file is judged against its folder's lines; a folder's
// mark comes after its last file, and its missing files are reported then.
static void judge_files(const batch_entry* files, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        check_folder* f = static_cast<check_folder*>(files[i].owner);
        check_walk* w = f->walk;
        if (files[i].result == hash_mark) {
            report_missing(f);
            w->left--;
            w->left_bytes -= text_bytes(f);
            spare_folder(w, f);
        } else if (files[i].result == hash_failed) {
            // Hashed beside the walk, it could not be read whole: "Read" or "Changed" is its report.
            w->counts->failed++;
            w->counts->unreadable++;
        } else {
            judge_file(f, files[i]);
        }
    }
}

// The deepest folder's listing has ended: it leaves the chain, and its
// missing files are reported once its files queued so far are judged.
static void leave_folder(check_walk* w)
{
    check_folder* f = deepest(w);
    w->walking[w->chain.depth - 1] = nullptr;
    chain_leave(&w->chain);
    if (w->left == left_folders_max || w->left_bytes + text_bytes(f) > left_bytes_max)
        hash_settle();
    w->left++;
    w->left_bytes += text_bytes(f);
    hash_queue_mark(f);
}

bool check_tree(const pchar* top_path, const pchar* top_name, check_counts* counts)
{
    check_walk w = {};
    w.top_length = wstr_length(top_path);
    w.counts = counts;
    folder_chain* c = &w.chain;
    set_batch_sink(judge_files);
    set_message_paths_from(w.top_length + 1);  // every line but the top folder's own names its path from there
    if (!chain_open_top(c, top_path, top_name)) {
        // As quillmar says it: nothing is checked.
        const char* why = plat_last_error_text();
        printf("Open %s\n", printable_name(top_path));
        print_reason(top_path, why);
        chain_release(c);
        return false;
    }
    c->noted_from = w.top_length + 1;
    load_folder(&w);
    // What the walk says itself comes after the files queued before: it
    // settles the queue first.
    while (c->depth) {
        plat_entry entry;
        if (!chain_next_entry(c, &entry)) {
            leave_folder(&w);
            continue;
        }
        if (entry.kind == entry_folder) {
            pass_listed_folder(&w, entry);
            if (!settings.opt_recurse)
                continue;
            enter_result entered = chain_enter(c, entry);
            if (entered == enter_walked) {
                load_folder(&w);
            } else if (entered == enter_passed) {
                hash_settle();
                chain_say_passed(c, entry);
            } else if (entered == enter_not_listed) {
                char why[256];
                snprintf(why, sizeof why, "%s", plat_last_error_text());
                hash_settle();
                report(&w, ": cannot be listed\n");
                note_relative(&w, c->path, why);
                counts->unlisted++;
            }
            continue;
        }
        handle_file(&w, entry);
    }
    hash_settle();  // the folders left last are judged
    set_message_paths_from(0);
    chain_release(c);
    while (check_folder* f = w.spare) {
        w.spare = f->next;
        listed_release(&f->listed);
        mem_free(f->path);
        mem_free(f);
    }
    mem_free(w.walking);
    digest_buffers_release(&w.digests);
    return true;
}
