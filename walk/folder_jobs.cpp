// Folder jobs: a folder's digest files, its files queued for hashing, their lines, and its one finish.
#include "folder_jobs.h"
#include <cstdio>
#include <cstring>
#include "base.h"
#include "digest_files.h"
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

// Removes the job's digest files that this run created and wrote no line
// into: an empty digest file is one that md5sum -c refuses.
static void remove_unwritten(pchar* path, const folder_level& level, folder_job* job)
{
    for (int a = 0; a < alg_count; a++) {
        digest_slot& d = job->digests[a];
        if (!d.created || d.written)
            continue;
        d.created = false;
        const pchar* name = compose_digest_name(path, level.length, level.name, level.name_length,
                                                static_cast<algorithm>(a));
        to_long_path(path, long_path_buffer);
        if (name)
            plat_file_remove({level.dir, name, long_path_buffer});
    }
    path[level.length] = 0;
}

void job_finish(walk_state* w, folder_job* job)
{
    if (job->state == job_finished)
        return;
    pchar* path;
    folder_level* level = job_folder(w, job, &path);
    for (digest_slot& d : job->digests) {
        if (d.file != invalid_handle)
            plat_file_close(d.file);
        d.file = invalid_handle;
    }
    remove_unwritten(path, *level, job);
    level_restore_time(path, *level);
    job->state = job_finished;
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
        printf("Create %s\n", printable_name(c->path));
        print_reason(c->path, why);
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
    if (d->settled)
        return;
    d->tail = {quillmar_form, "", text_utf8};
    digest_open result;
    if (settings.opt_update) {
        bool lines_known = false;
        result = open_digest_update(c, a, &job->listed, &d->tail, &d->file, &lines_known);
        if (result == digest_updating || result == digest_kept)
            d->settled = true;
        if (result == digest_kept) {
            d->passed_over = true;
            d->lines_unknown = !lines_known;
        }
    } else {
        result = open_digest_file(level->dir, c->path, level->length, level->name, level->name_length, a,
                                  &d->file);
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
    if (!settings.opt_update)
        chain_read_ahead(c);
    // Counted before it is queued: a file hashed at once is handed back
    // before hash_queue returns.
    job->owed++;
    hash_result hashed = hash_queue(level->dir, c->levels[0].dir, c->path + level->length + 1, c->path, wanted,
                                    job);
    if (hashed != hash_done)
        job->owed--;
    return hashed != hash_failed;
}

// Records that a line went into the job's digest file of the algorithm.
static void mark_written(digest_slot* d)
{
    if (!d->written)
        tally.written++;
    d->written = true;
}

// Makes the walk's line buffer hold at least size bytes, keeping its first used.
static char* line_room(walk_state* w, size_t used, size_t size)
{
    if (size > w->line_text_capacity) {
        size_t capacity = 2 * size + 4096;
        w->line_text = static_cast<char*>(mem_grow(w->line_text, used, capacity));
        w->line_text_capacity = capacity;
    }
    return w->line_text;
}

// Writes one folder's hashed files' lines into its digest files, all of
// them for a digest file in one write. When that fails (a full disk, the
// part written taken back) they are written again one by one, so the file
// keeps every whole line that fits, as it would have one line at a time.
static void write_job_lines(folder_job* job, const batch_entry* batch, uint32_t count)
{
    walk_state* w = job->walk;
    for (int a = 0; a < alg_count; a++) {
        algorithm alg = static_cast<algorithm>(a);
        digest_slot* d = &job->digests[a];
        size_t used = 0;
        for (uint32_t i = 0; i < count; i++) {
            const batch_entry& file = batch[i];
            if (!(file.wanted & (1u << a)))
                continue;
            size_t name_length = 0;
            const char* utf8_name = plat_utf8(file.name, &name_length);
            uint8_t crc[4];
            memcpy(crc, &file.crc, 4);
            if (d->tail.encoding != text_utf8) {
                // A UTF-16 file (-update) takes its lines one at a time, each converted.
                write_tail_line(d->file, &d->tail, alg, a == alg_sfv ? crc : file.digests[a], utf8_name,
                                name_length);
                mark_written(d);
                continue;
            }
            const char* line;
            size_t length = format_line(alg, a == alg_sfv ? crc : file.digests[a], utf8_name, name_length,
                                        d->tail.form, &line);
            memcpy(line_room(w, used, used + length) + used, line, length);
            used += length;
        }
        if (used == 0)
            continue;
        if (d->tail.owed_end[0]) {
            write_line(d->file, d->tail.owed_end, strlen(d->tail.owed_end));
            d->tail.owed_end = "";
        }
        // Marked written only once a line is in: a stop removes a file it created empty.
        if (plat_file_write(d->file, w->line_text, static_cast<uint32_t>(used))) {
            mark_written(d);
            continue;
        }
        for (size_t at = 0; at < used;) {
            size_t length = static_cast<const char*>(memchr(w->line_text + at, '\n', used - at)) - w->line_text - at + 1;
            write_line(d->file, w->line_text + at, length);
            mark_written(d);
            at += length;
        }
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
        // The walk loop finishes a waiting job once it owes nothing.
        job->owed -= end - first;
        first = end;
    }
}
