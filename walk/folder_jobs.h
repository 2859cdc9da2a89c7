// A folder's life in the walk, as a folder job (walking, waiting, finished),
// and the walk's state that holds the jobs; used by the walk loop alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include "algorithms.h"
#include "digest.h"
#include "folder_chain.h"
#include "lanes.h"
#include "platform.h"

enum job_state {
    job_walking,   // on the chain: the walk reads its listing
    job_waiting,   // left while the lanes still hash its files: listing and digest files stay open
    job_finished   // digest files closed, the empty ones it created removed, its time put back
};

// One algorithm's digest file of a folder.
struct digest_slot {
    plat_handle file;       // open, or invalid_handle (also before its first need)
    digest_tail tail;       // where its next line goes, in its form
    bool created;           // this run created it
    bool written;           // counted among the digest files written (tail.wrote: a line went in)
    bool create_reported;   // "Create" printed for it already
    bool opened_once;           // -update: a file with content was opened once, read or passed over
    bool passed_over;       // -update: one with content was "Skipped"
    bool lines_unknown;     // -update: passed over, and what it lists could not be read at all
};

struct walk_state;

// One folder from the walk's entering it to its finish.
struct folder_job {
    job_state state;
    size_t depth;                    // its level on the chain while walking
    digest_slot digests[alg_count];  // in algorithm order
    listed_folder listed;            // -update: what its digest files with content list
    uint64_t owed;                   // files queued for hashing whose lines are not in yet
    detached_level left;             // while waiting: its level, taken off the chain, with its own path
    walk_state* walk;
    bool others_looked_at;           // its digest files of another name were looked for
};

// Folders left waiting at once, at most; they also hold at most a quarter
// of the descriptors the process may have: each keeps its listing and
// digest files open.
const size_t waiting_capacity = 64;

// Everything one walk holds, handed to each step of it.
struct walk_state {
    folder_chain chain;
    folder_job** walking;                   // walking[i]: the job of the chain's level i
    size_t walking_capacity;
    folder_job* waiting[waiting_capacity];  // a ring, oldest first from waiting_first
    size_t waiting_first;
    size_t waiting_count;
    uint64_t waiting_handles;               // listings and digest files the waiting jobs hold open
    uint64_t handle_limit;
    bool part_missed;                       // part of the tree got no digest lines
    digest_buffers digest_space;            // what the digest module works in, for the whole walk
};

// Starts the job of the folder the walk has just entered (the chain's
// deepest level): walking, its digest files not open yet.
folder_job* job_start(walk_state* w);
// Hashes the deepest folder's file entry into its job's digest files,
// opening them on the first need; the lines are written once its batch is
// hashed (job_take_lines). False when it cannot be opened or read or changed
// meanwhile ("Open", "Read" or "Changed" printed, no line written). A link
// out of the tree gets no line either.
bool job_hash_file(walk_state* w, folder_job* job, const plat_entry& entry);
// At the walking folder's first digest file: says on standard error when it
// holds digest files of another name and none of its own (a renamed
// folder's), naming the folder and them. Once per job.
void job_note_renamed(walk_state* w, folder_job* job);
// The lanes' hand-back (set_batch_sink): writes the hashed files' lines into
// their folders' digest files and counts them in; finishes no folder.
void job_take_lines(const batch_entry* batch, uint32_t count);
// Listings and digest files the job holds open.
uint64_t job_open_handles(const folder_job* job);
// The one finish of a folder: closes its digest files in algorithm order,
// removes those this run created and wrote no line into, and puts its time
// back when this run changed it. Its listing stays open. Nothing for a job
// finished already.
void job_finish(walk_state* w, folder_job* job);
// Releases a finished job.
void job_release(folder_job* job);
