// The walk loop: folders entered and left, each finished now or left waiting for its lines.
#include "walker.h"
#include <cstdio>
#include "algorithms.h"
#include "folder_chain.h"
#include "folder_jobs.h"
#include "lanes.h"
#include "settings.h"
#include "base.h"
#include "platform.h"
#include "support.h"
#include "tally.h"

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

// The job of the folder the walk is in.
static folder_job* deepest_job(walk_state* w)
{
    return w->walking[w->chain.depth - 1];
}

// Finishes the waiting jobs that owe no line any more, oldest first: folders
// are finished in the order the walk left them.
static void finish_waiting(walk_state* w)
{
    while (w->waiting_count && w->waiting[w->waiting_first]->owed == 0) {
        folder_job* job = w->waiting[w->waiting_first];
        w->waiting_handles -= job_open_handles(job);
        job_finish(w, job);
        detached_release(&job->left);
        job_release(job);
        w->waiting[w->waiting_first] = nullptr;
        w->waiting_first = (w->waiting_first + 1) % waiting_capacity;
        w->waiting_count--;
    }
}

// Hashes every file queued; the waiting folders then owe no line and are finished.
static void settle(walk_state* w)
{
    hash_settle();
    finish_waiting(w);
}

// The deepest folder's listing has ended. It is finished and left, or, while
// the lanes still hash its files, left waiting with its digest files open, so
// that the walk goes on meanwhile; finish_waiting finishes it once its lines
// are in.
static void leave_folder(walk_state* w)
{
    folder_job* job = deepest_job(w);
    uint64_t handles = job_open_handles(job);
    // Files the walk would hash itself anyway (a folder of a few tiny files) gain nothing from waiting.
    if (w->waiting_count == waiting_capacity || w->waiting_handles + handles > w->handle_limit ||
        (w->waiting_count == 0 && !hash_beside_walk()))
        settle(w);
    if (w->waiting_count == 0 && job->owed == 0) {
        job_finish(w, job);
        chain_leave(&w->chain);
        w->walking[job->depth - 1] = nullptr;
        job_release(job);
        return;
    }
    // Its lines need no -update listing any more: the memory goes now.
    listed_release(&job->listed);
    chain_detach(&w->chain, &job->left);
    job->state = job_waiting;
    w->walking[job->depth - 1] = nullptr;
    w->waiting[(w->waiting_first + w->waiting_count) % waiting_capacity] = job;
    w->waiting_count++;
    w->waiting_handles += handles;
}

// Called for a folder just entered: when it is one left waiting (a link led
// back to it), that one is finished first, and this one gets back the time
// that one had before the walk changed it.
static void meet_waiting(walk_state* w)
{
    folder_level* level = &w->chain.levels[w->chain.depth - 1];
    for (size_t i = 0; i < w->waiting_count && level->has_id; i++) {
        const folder_level& old = w->waiting[(w->waiting_first + i) % waiting_capacity]->left.level;
        if (old.has_id && old.id.volume == level->id.volume && old.id.index == level->id.index) {
            level->has_time = old.has_time;
            level->write_time = old.write_time;
            settle(w);
            return;
        }
    }
}

// A subfolder entry of the deepest folder: walked when it can be listed.
static void enter_folder(walk_state* w, const plat_entry& entry)
{
    // A folder's lines go in before the walk goes below it; the files of
    // folders it has left may still be hashed meanwhile.
    if (deepest_job(w)->owed > 0)
        settle(w);
    folder_chain* c = &w->chain;
    enter_result result = chain_enter(c, entry);
    if (result == enter_passed)
        chain_say_passed(c, entry);
    if (result == enter_walked) {
        job_start(w);
        meet_waiting(w);
    } else if (result == enter_not_listed) {
        const char* why = plat_last_error_text();
        printf("Skipped %s\n", printable_name(c->path));  // nothing written there: its time stays
        print_reason(c->path, why);
        w->part_missed = true;
        tally.not_listed++;
    }
}

// A stop's restore, on the main thread: finishes every folder of the walk,
// the waiting ones in the order they were left, then those on the chain,
// deepest first, the top folder last.
static void stop_walk(void* context)
{
    walk_state* w = static_cast<walk_state*>(context);
    for (size_t i = 0; i < w->waiting_count; i++)
        job_finish(w, w->waiting[(w->waiting_first + i) % waiting_capacity]);
    for (size_t i = w->chain.depth; i-- > 0;)
        if (i < w->walking_capacity && w->walking[i])
            job_finish(w, w->walking[i]);
}

walk_end walk_tree(const pchar* folder_path, const pchar* folder_name)
{
    walk_state w = {};
    // A quarter of the descriptors, less what the hasher's batches hold.
    uint64_t quarter = plat_open_limit() / 4;
    w.handle_limit = quarter > hash_open_files() ? quarter - hash_open_files() : 0;
    walk_end end = walk_complete;
    set_batch_sink(job_take_lines);
    set_stop_restore(stop_walk, &w);
    if (!chain_open_top(&w.chain, folder_path, folder_name)) {
        const char* why = plat_last_error_text();
        printf("Open %s\n", printable_name(folder_path));
        print_reason(folder_path, why);
        end = walk_not_listed;
    } else if (!plat_list_lock(w.chain.levels[0].dir)) {
        // Two runs in one tree would each find the other's new digest files
        // in their way ("Create ...: File exists").
        print_reason(folder_path, "another quillmar run is writing in this folder; nothing written");
        chain_release(&w.chain);
        end = walk_busy;
    } else {
        job_start(&w);
    }
    while (w.chain.depth) {
        if (plat_interrupted()) {
            settle(&w);  // every file printed gets its lines
            interrupted_stop();
        }
        plat_entry entry;
        if (!chain_next_entry(&w.chain, &entry)) {
            leave_folder(&w);
            continue;
        }
        if (entry.kind == entry_folder) {
            if (settings.opt_recurse)
                enter_folder(&w, entry);
            continue;
        }
        if (is_digest_extension(find_extension(entry.name))) {
            job_note_renamed(&w, deepest_job(&w));
            continue;
        }
        if (entry.kind == entry_other) {
            printf("Skipped %s\n", printable_name(entry.name));
            continue;
        }
        if (!job_hash_file(&w, deepest_job(&w), entry))
            end = walk_incomplete;
        finish_waiting(&w);
    }
    settle(&w);  // the folders left waiting last are finished
    set_stop_restore(nullptr, nullptr);
    if (w.part_missed && end == walk_complete)
        end = walk_incomplete;
    chain_release(&w.chain);
    mem_free(w.walking);
    digest_buffers_release(&w.digest_space);
    return end;
}
