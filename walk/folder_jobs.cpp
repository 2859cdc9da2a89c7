// Folder jobs: a folder's digest files, its files queued for hashing, their lines, and its one finish.
#include "folder_jobs.h"
#include <cstdio>
#include <cstring>
#include "base.h"
#include "platform.h"
#include "settings.h"
#include "support.h"
#include "tally.h"

folder_job* job_start(walk_state* w)
{
    size_t depth = w->chain.depth;
    if (depth > w->walking_capacity) {
        size_t capacity = w->walking_capacity ? 2 * w->walking_capacity : 64;
        w->walking = static_cast<folder_job**>(
            mem_grow(w->walking, w->walking_capacity * sizeof *w->walking, capacity * sizeof *w->walking));
        memset(w->walking + w->walking_capacity, 0, (capacity - w->walking_capacity) * sizeof *w->walking);
        w->walking_capacity = capacity;
    }
    folder_job* job = static_cast<folder_job*>(mem_alloc(sizeof *job));
    memset(job, 0, sizeof *job);
    // Every slot holds a handle or invalid_handle, so a stop may close them all.
    for (digest_slot& d : job->digests)
        d.file = invalid_handle;
    job->state = job_walking;
    job->depth = depth;
    job->walk = w;
    w->walking[depth - 1] = job;
    return job;
}

void job_release(folder_job* job)
{
    listed_release(&job->listed);
    mem_free(job);
}

uint64_t job_open_handles(const folder_job* job)
{
    uint64_t count = 1;
    for (const digest_slot& d : job->digests)
        count += d.file != invalid_handle;
    return count;
}

// The job's folder: its level and a path buffer that holds its path, with
// room behind it for a digest file's name.
static folder_level* job_folder(walk_state* w, folder_job* job, pchar** path)
{
    if (job->state == job_waiting) {
        *path = job->left.path;
        return &job->left.level;
    }
    *path = w->chain.path;
    return &w->chain.levels[job->depth - 1];
}

// What the digest module needs of a folder: path holds its path.
static digest_folder digest_folder_of(const pchar* path, const folder_level& level)
{
    return {level.dir, path, level.length, level.name, level.name_length};
}

// Closes the job's digest files. One that this run created and wrote no
// line into is removed (md5sum -c refuses an empty digest file), through its
// handle: a file put under its name meanwhile is not this run's to remove.
static void close_digest_files(walk_state* w, const pchar* path, const folder_level& level, folder_job* job)
{
    for (int a = 0; a < alg_count; a++) {
        digest_slot& d = job->digests[a];
        if (d.file != invalid_handle && d.created && !d.tail.wrote)
            remove_digest_file(&w->digest_space, digest_folder_of(path, level), static_cast<algorithm>(a), d.file);
        else if (d.file != invalid_handle)
            plat_file_close(d.file);
        d.file = invalid_handle;
        d.created = false;
    }
}

void job_finish(walk_state* w, folder_job* job)
{
    if (job->state == job_finished)
        return;
    pchar* path;
    folder_level* level = job_folder(w, job, &path);
    close_digest_files(w, path, *level, job);
    level_restore_time(path, *level);
    job->state = job_finished;
}

// A renamed folder's lines are the only ones that tell a damaged file, and
// hashing it now takes the damage in: said before the new files are trusted.
void job_note_renamed(walk_state* w, folder_job* job)
{
    if (job->others_looked_at)
        return;
    job->others_looked_at = true;
    pchar* path = nullptr;
    folder_level* level = job_folder(w, job, &path);
    if (level->name_length == 0)
        return;
    digest_folder folder = digest_folder_of(path, *level);
    const pchar* names = nullptr;
    size_t count = other_digest_files(&w->digest_space, folder, &names);
    unsigned made = 0;
    for (int a = 0; a < alg_count; a++)
        made |= job->digests[a].created ? 1u << a : 0;
    if (count == 0 || has_own_digest_file(&w->digest_space, folder, made))
        return;
    path[level->length] = 0;
    fflush(stdout);
    fprintf(stderr, "%s: %s: holds ", program_name, printable_name(path));
    for (size_t i = 0; i < count; names += wstr_length(names) + 1, i++)
        fprintf(stderr, "%s%s", i ? ", " : "", printable_name(names));
    fprintf(stderr, ", none named after it: renamed? check before you hash\n");
}

// "Create <path>" for a digest file that cannot be created, once per folder
// and algorithm, and why on standard error; the path is in the path buffer
// unless it passes the bound.
static void report_not_created(walk_state* w, const folder_level* level, digest_slot* d, algorithm a,
                               digest_open result, const char* why)
{
    if (d->create_reported)
        return;
    d->create_reported = true;
    w->part_missed = true;
    tally.not_created++;
    folder_chain* c = &w->chain;
    if (result == digest_not_created) {
        printf("Create %s\n", printable_name(w->digest_space.path));
        print_reason(w->digest_space.path, why);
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

// Opens the algorithm's digest file of the deepest folder on a file's first
// need; with -update a file with content is read once and kept open for
// adding lines.
static void open_digest(walk_state* w, folder_job* job, algorithm a)
{
    folder_chain* c = &w->chain;
    folder_level* level = &c->levels[c->depth - 1];
    digest_slot* d = &job->digests[a];
    if (d->opened_once)
        return;
    d->tail = new_tail;
    digest_folder folder = digest_folder_of(c->path, *level);
    digest_open result;
    if (settings.opt_update) {
        bool lines_known = false;
        result = open_digest_update(&w->digest_space, folder, a, &job->listed, &d->tail, &d->file, &lines_known);
        if (result == digest_updating || result == digest_kept)
            d->opened_once = true;
        if (result == digest_kept) {
            d->passed_over = true;
            tally.passed_over++;
            d->lines_unknown = !lines_known;
        }
    } else {
        result = open_digest_file(&w->digest_space, folder, a, &d->file);
    }
    if (result == digest_created) {
        d->created = true;
        level->changed = true;
    }
    // The backend's error is taken first: the next call may change it.
    if (result == digest_not_created)
        report_not_created(w, level, d, a, result, plat_last_error_text());
    if (result == digest_beyond_bound)
        report_not_created(w, level, d, a, result, "path too long");
}

bool job_hash_file(walk_state* w, folder_job* job, const plat_entry& entry)
{
    folder_chain* c = &w->chain;
    const folder_level* level = &c->levels[c->depth - 1];
    digest_slot* d = job->digests;
    if (breaks_line(entry.name)) {
        printf("Skipped %s\n", printable_name(entry.name));
        return true;
    }
    if (entry.dangling) {
        // No file to hash: the same on every run, so no fault of the run.
        if (chain_compose(c, level->length, entry.name))
            print_reason(c->path, dangling_link_text);
        tally.links++;
        return true;
    }
    bool any_open = false;
    for (int a = 0; a < alg_count; a++) {
        if (settings.*algorithms[a].opt && d[a].file == invalid_handle && level->name_length)
            open_digest(w, job, static_cast<algorithm>(a));
        any_open = any_open || d[a].file != invalid_handle;
    }
    size_t name_length = 0;
    const char* utf8_name = plat_utf8(entry.name, &name_length);
    // With -update, a file that an open digest file lists already gets no line there.
    const listed_file* listed = settings.opt_update ? listed_find(&job->listed, utf8_name, name_length) : nullptr;
    // A digest file passed over gets no line for a file it does not list.
    for (int a = 0; a < alg_count; a++)
        if (d[a].passed_over &&
            (d[a].lines_unknown || !(listed && listed_hex(&job->listed, listed, static_cast<algorithm>(a)))))
            w->part_missed = true;
    if (!any_open)
        return true;
    unsigned wanted = 0;
    for (int a = 0; a < alg_count; a++)
        if (d[a].file != invalid_handle && !(listed && listed_hex(&job->listed, listed, static_cast<algorithm>(a))))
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
    bool ask_cache = !settings.opt_update && chain_read_ahead(c);
    // Counted before it is queued: a file hashed at once is handed back
    // before hash_queue returns.
    job->owed++;
    hash_result hashed = hash_queue(level->dir, c->levels[0].dir, c->path + level->length + 1, c->path, wanted,
                                    job, ask_cache);
    if (hashed != hash_done)
        job->owed--;
    if (hashed == hash_dangling) {
        // Where the listing could not tell (its name is printed already).
        print_reason(c->path, dangling_link_text);
        tally.links++;
    }
    return hashed != hash_failed;
}

// Records that a line went into the job's digest file of the algorithm.
static void mark_written(digest_slot* d)
{
    if (!d->written)
        tally.written++;
    d->written = true;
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
static void write_job_lines(folder_job* job, const batch_entry* batch, uint32_t count)
{
    for (int a = 0; a < alg_count; a++) {
        digest_slot* d = &job->digests[a];
        if (d->file == invalid_handle)
            continue;
        batch_lines lines = {batch, static_cast<algorithm>(a)};
        append_lines(&job->walk->digest_space, d->file, &d->tail, lines.a, count, batch_line, &lines);
        if (d->tail.wrote)
            mark_written(d);
    }
}

void job_take_lines(const batch_entry* batch, uint32_t count)
{
    // A batch holds runs of one folder's files; each run goes into that folder's files.
    for (uint32_t first = 0; first < count;) {
        uint32_t end = first + 1;
        while (end < count && batch[end].owner == batch[first].owner)
            end++;
        folder_job* job = static_cast<folder_job*>(batch[first].owner);
        write_job_lines(job, batch + first, end - first);
        // A file hashed beside the walk may still fail (its "Read" or "Changed" line is out): no line for it.
        for (uint32_t i = first; i < end; i++)
            if (batch[i].result == hash_failed)
                job->walk->part_missed = true;
        // The walk loop finishes a waiting job once it owes nothing.
        job->owed -= end - first;
        first = end;
    }
}
