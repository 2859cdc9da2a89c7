// The parallel file hasher: one read of each file, every block hashed by the
// requested algorithms at once, one lane thread per algorithm. Small files
// are read whole into one buffer, many at a time, and handed to the lanes as
// one batch: one wake-up per batch, not per file.
#pragma once
#include <cstdint>
#include "algorithms.h"
#include "platform.h"

struct lane {
    algorithm alg;
    plat_handle start_event;
    plat_handle done_event;
    plat_handle thread;
    uint32_t crc_state;           // CRC-32 lane
    plat_crypt_hash hash_handle;  // digest lanes
    plat_crypt_prov provider;     // digest lanes: acquired at the lane's first file, kept to stop_lanes
    bool has_provider;
    const char* failure;          // its last job's failed provider call; the main thread stops the run
};

// Longest entry name, in units, that a batch keeps a copy of (NAME_MAX and
// Windows' 255 units per name); a longer one is hashed on its own.
const size_t batch_name_units = 256;
// Files one batch holds at most.
const uint32_t batch_capacity = 512;
// A batch goes to the lanes once it holds this many bytes, so that they hash
// it while the walk reads the next files into a second buffer of -bufsize
// bytes (allocated at the first such hand-off): the run holds two buffers at
// most. Four hand-offs of the inline limit's size: each costs a wake-up of
// every lane.
const uint32_t handoff_bytes = 4 * 65536;

// A file read whole into the batch, and its digests once the lanes are done.
struct batch_entry {
    uint32_t offset;                 // its bytes in its batch's buffer
    uint32_t length;
    unsigned wanted;                 // bit 1 << algorithm
    void* owner;                     // the caller's, handed back with the digests
    const pchar* name;               // as hash_queue got it (a copy)
    pchar name_copy[batch_name_units];
    uint32_t crc;                    // the CRC-32 value
    uint8_t digests[alg_count][max_digest_size];  // the other algorithms'
};

// Receives hashed files with their digests, count at a time, every file in
// the order hash_queue got them.
typedef void (*batch_sink)(const batch_entry* files, uint32_t count);

extern lane lanes[alg_count];
extern uint8_t* read_buffer;      // allocated by the run after start_lanes; the batches' first buffer
extern uint32_t block_length;     // bytes of the current block
extern plat_handle quit_event;
extern uint64_t total_bytes;      // every byte hash_file has read this run

// Measured crossing on two cores: at 64 KiB one hand-off to the lanes (about
// 0.1 ms of wake-ups) costs what a second core saves; smaller blocks are
// hashed faster by the main thread alone.
const uint32_t inline_block_threshold = 65536;
// Blocks shorter than this are hashed by the main thread itself, with each
// lane's own state; inline_block_threshold, moved only by tests.
extern uint32_t inline_block_limit;

// Creates quit_event and the five lanes and starts their threads; ends the
// process with code 3 when an event or a thread cannot be made.
void start_lanes();
// Wakes every lane for its end, joins the threads, releases the digest
// lanes' provider contexts and closes every handle.
void stop_lanes();
enum hash_result {
    hash_done,     // every output filled
    hash_failed,   // "Open <path>", "Read <path>" or "Changed <path>" printed
    hash_outside   // a link to a file outside the tree: "Outside <path>" printed
};

// Hashes the file at path (folder and name locate it) in one reading, filling
// each non-null output. A link there is followed only to a file inside the
// tree top lists (top null: anywhere). A file that cannot be opened or read,
// or whose stamp (size, last-write or change time) moved while it was read (or that gave
// another number of bytes than its size), is reported and gives no digest;
// provider failures end the process with code 3, and an interrupt through
// interrupted_stop before a block. A slow file gets a status line on a
// terminal (progress.h), gone before hash_file returns or prints. Files
// queued before it are hashed and handed over first.
hash_result hash_file(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, uint32_t* crc_out,
                      uint8_t* md5_out, uint8_t* sha1_out, uint8_t* sha256_out, uint8_t* sha512_out);

// Sets where hash_queue's files go once hashed.
void set_batch_sink(batch_sink sink);
// Hashes the file as hash_file does, its digests handed to the sink in the
// order of the calls: a file smaller than the room left in the read buffer is
// read whole into the batch and hashed with it later, any other file at once,
// after the batch. hash_done means its digests are or will be handed over.
// Before a file's message ("Open", "Read", "Changed", "Outside") and before
// an interrupt ends the run, every file before it is hashed and handed over.
hash_result hash_queue(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, unsigned wanted,
                       void* owner);
// Hashes every file queued (both batches) and hands them to the sink; call
// before anything that must come after the files queued: a message, the
// walk going below or past their folder while they are owed to it, the end.
void hash_settle();
// True when the files queued are hashed by the lanes beside the walk: they
// hash a batch, or the one being filled will go to them. Else hash_settle
// hashes them on the calling thread, at once.
bool hash_beside_walk();

// The lanes' thread procedures.
uint32_t crc_worker(void* parameter);
uint32_t digest_worker(void* parameter);
// Starts one lane thread running proc for that lane (plat_thread_start).
plat_handle start_worker(plat_thread_proc proc, lane* l, bool* no_memory);
