// The hasher's inside, shared by its three parts and its unit tests; callers use lanes.h.
#pragma once
#include <atomic>
#include <cstdint>
#include "algorithms.h"
#include "lanes.h"
#include "platform.h"

// Longest entry name, in units, that a batch keeps a copy of (NAME_MAX and Windows' 255 units per name).
const size_t batch_name_units = 256;
// Files one batch holds at most, each open until the batch is read (a process short of descriptors: fewer).
const uint32_t batch_capacity = 64;
// A batch goes to a worker at this many files and the inline limit's bytes when one is free: few enough that
// several workers share a folder's files; else it grows, so that hand-offs (a wake-up, a write to each digest file)
// cost less.
const uint32_t batch_early_files = 16;
// A batch goes to the lanes once it holds this many bytes, so that they hash it while the walk reads the next
// files into a second buffer of -bufsize bytes (allocated at the first such hand-off): the run holds two buffers
// at most. Four hand-offs of the inline limit's size: each costs a wake-up of every lane.
const uint32_t handoff_bytes = 4 * 65536;

// Why a file to hash got no digest.
enum file_fault {
    fault_none, fault_outside, fault_open, fault_read, fault_changed,
    fault_stopped,  // a file worker saw an interrupt: the main thread stops the run
    fault_provider  // a file worker's provider call failed: the main thread ends the run with it
};

// A file open for hashing and what it was when opened: a file changed while read has a digest of neither state.
struct open_file {
    plat_handle handle;
    bool stamped;
    plat_stamp stamp;
    const char* why;   // the system's reason for the fault, taken at the failed call; null: none
};

// Bytes of a reason a batch keeps for a file it could not read (the system's texts are shorter).
const size_t batch_reason_bytes = 160;

// A batch's file: opened by the walk, read whole into the batch's buffer when the batch is handed off.
struct batch_slot {
    uint32_t offset;   // in the buffer
    uint32_t length;   // its room (its size and a byte to spare) until it is read, then its bytes
    open_file file;    // closed once read
    file_fault fault;  // once read
    size_t path_at;    // its path in the batch's paths, for a message
    pchar name[batch_name_units];
    char reason[batch_reason_bytes];  // with a fault, the system's reason ("" none)
};

// Files opened to be read whole into one buffer and hashed together.
struct batch {
    batch_entry entries[batch_capacity];  // what the sink gets
    batch_slot slots[batch_capacity];     // entries[i]'s bytes and name
    uint32_t count;
    uint32_t bytes;        // of the buffer they will fill, a spare byte each
    unsigned wanted;       // every algorithm any of them wants
    uint8_t* buffer;       // the read buffer, the second one, or a file worker's, once read
    uint64_t bytes_read;   // once read
    pchar* paths;          // the files' paths, each ended by a 0
    size_t paths_used;     // units
    size_t paths_capacity;
};

// Empties a batch for filling again; the room of its paths is kept.
inline void batch_empty(batch* b)
{
    b->count = 0;
    b->bytes = 0;
    b->wanted = 0;
    b->paths_used = 0;
}

// lane_threads.cpp: lane sets, five lane threads each with the hash state each holds; a set hashes one file or
// one batch at a time. "Lanes idle" below: called only while no lane of the set has a job (after wait_lanes), so
// that the calling thread may use their states. Calls that name a provider call return it when it failed (null:
// none); the main thread ends the run with it (must_succeed), any other thread hands it to the main thread.

// Measured crossing on two cores: at 64 KiB one hand-off to the lanes (about 0.1 ms of wake-ups) costs what a
// second core saves; less is hashed faster by the calling thread alone.
const uint32_t inline_block_threshold = 65536;
// Blocks and batches of fewer bytes are hashed on the calling thread; inline_block_threshold, moved only by tests.
extern uint32_t inline_block_limit;

struct lane_set;

// Starts a set's five lane threads; null when one cannot be made (*no_memory: for want of memory).
lane_set* lane_set_start(bool* no_memory);
// Ends the set's lane threads and releases their provider contexts and events; null is ignored.
const char* lane_set_stop(lane_set* set);
// Ends the run on a failed provider call: "Out of memory" (code 1) when memory is what it lacked, else code 3.
[[noreturn]] void provider_failed(const char* message);
// Ends the run when failure names a failed provider call.
void must_succeed(const char* failure);
// Acquires the provider contexts the algorithms in wanted lack; each lane keeps its context to the end.
const char* acquire_providers(lane_set* set, unsigned wanted);
// Starts a file in the wanted lanes: a hash object each, the CRC's start value. Lanes idle.
const char* begin_file(lane_set* set, unsigned wanted);
// Adds the bytes to the file in the wanted lanes, on the calling thread. Lanes idle.
const char* hash_here(lane_set* set, const uint8_t* data, uint32_t length, unsigned wanted);
// Wakes the wanted lanes to add the bytes to the file; the bytes stay untouched until wait_lanes.
void wake_for_block(lane_set* set, const uint8_t* data, uint32_t length, unsigned wanted);
// Puts the wanted lanes' digests of the file into out. Lanes idle.
const char* finish_file(lane_set* set, unsigned wanted, batch_entry* out);
// Destroys the file's hash objects in the wanted lanes. Lanes idle.
const char* end_file(lane_set* set, unsigned wanted);
// Hashes every file of the batch, each on its own, on the calling thread. Lanes idle.
const char* hash_batch_here(lane_set* set, batch* b);
// Wakes the lanes of b->wanted to hash every file of the batch; the batch stays untouched until wait_lanes.
void wake_for_batch(lane_set* set, batch* b);
// Waits for the wanted lanes' job.
const char* wait_lanes(lane_set* set, unsigned wanted);

// file_read.cpp: a file's open, stamps and reading.

// Opens the file at path for hashing and stamps it (long_path_buffer prepared from path).
file_fault open_to_hash(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, open_file* f);
// Reads every file of the batch whole into buffer at its slot's offset and closes it, writers kept out meanwhile;
// a file that could not be read, or read whole and unchanged, gets its fault and reason and wants nothing.
void read_batch(batch* b, uint8_t* buffer);
// Who reads a file block by block, and with what: the main thread, which shows the status line and ends the run
// itself on an interrupt or a failed provider call, or a file worker, which hands both back.
struct block_reader {
    lane_set* lanes;
    uint8_t* buffer;         // of block bytes
    uint32_t block;
    bool on_main;
    std::atomic<uint64_t>* done;  // a worker's bytes read so far, for the status line; null on the main thread
    uint64_t bytes_read;     // out
    const char* failure;     // out, with fault_provider
};

// Reads the open file block by block into r's buffer, hashed by r's lanes into out's digests, then closes it.
file_fault hash_blocks(open_file* f, const pchar* name, unsigned wanted, batch_entry* out, block_reader* r);

// file_workers.cpp: file workers, threads that each read and hash one file block by block, or one batch, with a
// lane set of their own, beside the walk, so that several files are hashed at once.

// Files hashed at once at most, each by a worker.
const uint32_t max_file_workers = 8;
// Workers at most: twice as many serve batches.
const uint32_t max_workers = 2 * max_file_workers;

// A worker and the file or batch it was given last; the main thread reads its result once worker_wait says it is
// done.
struct file_worker {
    lane_set* lanes;
    plat_handle thread;
    plat_handle start_event;
    plat_handle done_event;
    bool quit;
    uint8_t* buffer;                // a block of -bufsize bytes
    uint32_t buffer_size;
    open_file file;
    unsigned wanted;
    pchar* path;                    // a copy of the file's path, then of its name
    size_t path_capacity;           // units
    const pchar* name;
    block_reader reader;
    std::atomic<uint64_t> done;     // bytes read so far
    batch_entry entry;              // its digests, for the sink
    file_fault fault;               // with file.why, the system's reason for fault_read
    batch* job;                     // the batch it was given last; null: a file
    batch* held;                    // the batch it holds, given or spare, handed back by worker_stop
};

// Starts a worker with a lane set of its own; null when it cannot be made (*no_memory: for want of memory).
file_worker* worker_start(bool* no_memory);
// Ends the worker's thread and lanes and frees it, the batch it holds aside (returned); call while it is idle.
batch* worker_stop(file_worker* w);
// Hands the open file (path and name located as hash_queue got them) to the idle worker, which closes it.
void worker_give(file_worker* w, open_file* f, const pchar* path, const pchar* name, unsigned wanted, void* owner);
// Hands the batch to the idle worker, which reads and hashes it (read_batch); returns the empty batch the worker
// held, for the walk to fill next.
batch* worker_give_batch(file_worker* w, batch* b);
// True when the worker has finished its file or batch; never waits.
bool worker_finished(file_worker* w);
// Waits for the worker's file, showing its status line meanwhile, or its batch; returns its fault (fault_none:
// w->entry holds the file's digests, or the batch holds its files'; fault_provider for a batch's failed call).
file_fault worker_wait(file_worker* w);
