// The parallel file hasher as its callers see it: each file read once, every
// block hashed by the requested algorithms at once, one lane thread per
// algorithm; small files queued whole in a batch that the lanes hash with one
// wake-up. Inside: lane_threads.cpp, batches.cpp and file_read.cpp.
#pragma once
#include <cstdint>
#include "algorithms.h"
#include "platform.h"

// The run's read buffer of -bufsize bytes: allocated by the run before
// start_lanes and freed after stop_lanes.
extern uint8_t* read_buffer;
// Every byte read for hashing this run.
extern uint64_t total_bytes;

// Starts the five lane threads; ends the process with code 3 when an event or
// a thread cannot be made (code 1 when out of memory).
void start_lanes();
// Ends the lane threads and releases what they hold.
void stop_lanes();

enum hash_result {
    hash_done,     // its digests are or will be handed to the sink
    hash_failed,   // "Open <path>", "Read <path>" or "Changed <path>" printed
    hash_outside   // a link to a file outside the tree: "Outside <path>" printed
};

// A hashed file as the sink gets it.
struct batch_entry {
    unsigned wanted;                 // bit 1 << algorithm
    void* owner;                     // the caller's, as hash_queue got it
    const pchar* name;               // as hash_queue got it (maybe a copy)
    uint32_t crc;                    // the CRC-32 value
    uint8_t digests[alg_count][max_digest_size];  // the other algorithms'
};

// Receives hashed files with their digests, count at a time, every file in
// the order hash_queue got them.
typedef void (*batch_sink)(const batch_entry* files, uint32_t count);

// Sets where hash_queue's files go once hashed.
void set_batch_sink(batch_sink sink);
// Hashes the file at path (folder and name locate it) with the algorithms in
// wanted, its digests handed to the sink in the order of the calls: a file
// smaller than the room left in the read buffer is queued whole and hashed
// later with its batch, any other file at once, after the files queued. A
// link is followed only to a file inside the tree top lists (top null:
// anywhere). A file that cannot be opened or read, or whose stamp (size,
// last-write or change time) moved while it was read, is reported, after
// every file before it is handed over, and gives no digest; so is an
// interrupt before the run ends. Provider failures end the process with code 3.
hash_result hash_queue(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, unsigned wanted,
                       void* owner);
// Settles the queue: hashes every file queued and hands it to the sink. Call
// before anything that must come after them: a message, the walk going below
// or past their folder while they are owed to it, the end.
void hash_settle();
// True when the files queued are hashed by the lanes beside the walk: they
// hash a batch, or the one being filled will go to them; else hash_settle
// hashes them on the calling thread, at once.
bool hash_beside_walk();
