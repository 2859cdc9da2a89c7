// The parallel file hasher as its callers see it: start and stop, and the queue that hashes files for a sink.
// Each file is read once and every block hashed by the requested algorithms at once, one lane thread each;
// a file smaller than the room left in the read buffer is queued whole in a batch that the lanes hash with one
// wake-up, any other hashed after the batch; several such files are hashed at once, one per core, each by a file
// worker with lanes of its own, beside the walk. A file's message, and an interrupt's end of the run, come only
// after every file queued before it has been handed to the sink: output keeps the walk's order. A caller settles
// the queue before its own messages and at the end; work that must follow a folder's files without waiting for
// them (its lines finished, its missing files reported) waits for a mark queued behind them.
// A link is followed only to a file inside the tree that top lists (top null: anywhere).
// Inside: lane_threads.cpp, batches.cpp, file_workers.cpp and file_read.cpp (hash_internal.h).
#pragma once
#include <cstdint>
#include "algorithms.h"
#include "platform.h"

// The run's buffer of -bufsize bytes: the run allocates it before start_lanes and frees it after stop_lanes.
extern uint8_t* read_buffer;
// Every byte read for hashing this run.
extern uint64_t total_bytes;

// Starts the main thread's five lane threads (file workers start at their first file); ends the process with code
// 3 when one cannot be made (1: out of memory).
void start_lanes();
// Ends the lane threads and file workers and frees what the hasher holds, read_buffer aside. Queue settled.
void stop_lanes();
// Files the queue may hold open at once between its calls (batches not read yet), after start_lanes.
uint64_t hash_open_files();

// What hash_queue did with a file; a failed provider call ends the process with code 3.
enum hash_result {
    hash_done,     // its digests are or will be handed to the sink
    hash_failed,   // not opened, not read, or its stamp (size, times) moved while read: "Open", "Read" or "Changed <path>"
    hash_outside,  // a link to a file outside the tree: "Outside <path>", nothing read
    hash_dangling, // a link that leads to nothing: nothing read or printed, the caller names it
    hash_mark      // no file: a caller's mark (hash_queue_mark), handed to the sink in its place
};

// A hashed file as the sink gets it.
struct batch_entry {
    hash_result result;              // hash_done; hash_failed: hashed beside the walk, it got no digest
                                     // (its "Read" or "Changed" line is printed)
    unsigned wanted;                 // bit 1 << algorithm
    void* owner;                     // the caller's, as hash_queue got it
    const pchar* name;               // as hash_queue got it (maybe a copy)
    uint32_t crc;                    // the CRC-32 value
    uint8_t digests[alg_count][max_digest_size];  // the other algorithms'
};

// Receives hashed files with their digests, count at a time, in the order hash_queue got them.
typedef void (*batch_sink)(const batch_entry* files, uint32_t count);

// Sets where hash_queue's files go once hashed.
void set_batch_sink(batch_sink sink);
// From now on "Open", "Read", "Changed" and "Outside" name a file's path from that unit on (0: the whole path).
void set_message_paths_from(size_t units);
// Hashes the file at path (folder and name locate it) for the sink, at once or later in a batch; links only into top.
// With ask_cache the file is asked of the page cache at its open (plat_file_ask_cache): its read may come later.
hash_result hash_queue(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, unsigned wanted,
                       void* owner, bool ask_cache);
// Puts a mark of owner's behind every file queued: the sink gets it, an entry of no file (hash_mark, wanted 0),
// after them and before any file queued later, so that a caller's work that must follow them keeps its place.
void hash_queue_mark(void* owner);
// Settles the queue: hashes every file queued and hands it to the sink; call before what must follow them.
void hash_settle();
// True when the lanes hash the queued files beside the walk; false when hash_settle hashes them here, at once.
bool hash_beside_walk();
