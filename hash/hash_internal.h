// The hasher's inside, shared by its three parts and its unit tests; callers use lanes.h.
#pragma once
#include <cstdint>
#include "algorithms.h"
#include "lanes.h"
#include "platform.h"

// Longest entry name, in units, that a batch keeps a copy of (NAME_MAX and Windows' 255 units per name).
const size_t batch_name_units = 256;
// Files one batch holds at most.
const uint32_t batch_capacity = 512;
// A batch goes to the lanes once it holds this many bytes, so that they hash it while the walk reads the next
// files into a second buffer of -bufsize bytes (allocated at the first such hand-off): the run holds two buffers
// at most. Four hand-offs of the inline limit's size: each costs a wake-up of every lane.
const uint32_t handoff_bytes = 4 * 65536;

// Where a batch's file lies in its buffer, and its name's copy.
struct batch_slot {
    uint32_t offset;
    uint32_t length;
    pchar name[batch_name_units];
};

// Files read whole into one buffer, to be hashed together.
struct batch {
    batch_entry entries[batch_capacity];  // what the sink gets
    batch_slot slots[batch_capacity];     // entries[i]'s bytes and name
    uint32_t count;
    uint32_t bytes;        // of the buffer they fill
    unsigned wanted;       // every algorithm any of them wants
    uint8_t* buffer;       // the read buffer, or the second one
};

// lane_threads.cpp: the five lane threads and the hash state each holds. "Lanes idle" below: called only while
// no lane has a job (after wait_lanes), so that the calling thread may use their states.

// Measured crossing on two cores: at 64 KiB one hand-off to the lanes (about 0.1 ms of wake-ups) costs what a
// second core saves; less is hashed faster by the main thread alone.
const uint32_t inline_block_threshold = 65536;
// Blocks and batches of fewer bytes are hashed on the main thread; inline_block_threshold, moved only by tests.
extern uint32_t inline_block_limit;

// Starts the five lane threads, one procedure for all; a failure ends the process (start_lanes).
void start_lane_threads();
// Ends the lane threads, one at a time, and releases their provider contexts and events.
void stop_lane_threads();
// Acquires the provider contexts the algorithms in wanted lack; each lane keeps its context to the end.
void acquire_providers(unsigned wanted);
// Starts a file in the wanted lanes: a hash object each, the CRC's start value. Lanes idle.
void begin_file(unsigned wanted);
// Adds the bytes to the file in the wanted lanes, on the calling thread. Lanes idle.
void hash_here(const uint8_t* data, uint32_t length, unsigned wanted);
// Wakes the wanted lanes to add the bytes to the file; the bytes stay untouched until wait_lanes.
void wake_for_block(const uint8_t* data, uint32_t length, unsigned wanted);
// Puts the wanted lanes' digests of the file into out. Lanes idle.
void finish_file(unsigned wanted, batch_entry* out);
// Destroys the file's hash objects in the wanted lanes. Lanes idle.
void end_file(unsigned wanted);
// Hashes every file of the batch, each on its own, on the calling thread. Lanes idle.
void hash_batch_here(batch* b);
// Wakes the lanes of b->wanted to hash every file of the batch; the batch stays untouched until wait_lanes.
void wake_for_batch(batch* b);
// Waits for the wanted lanes' job; a failed provider call there ends the process with code 3.
void wait_lanes(unsigned wanted);

// file_read.cpp: a file's open, stamps and reading.

// Why a file to hash got no digest.
enum file_fault { fault_none, fault_outside, fault_open, fault_read, fault_changed };

// A file open for hashing and what it was when opened: a file changed while read has a digest of neither state.
struct open_file {
    plat_handle handle;
    bool stamped;
    plat_stamp stamp;
    const char* why;   // the system's reason for the fault, taken at the failed call; null: none
};

// Opens the file at path for hashing and stamps it (long_path_buffer prepared from path).
file_fault open_to_hash(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, open_file* f);
// Reads the open file whole into room bytes at into, *length its size, then closes it; it must fit with a byte spare.
file_fault read_whole(open_file* f, uint8_t* into, uint32_t room, uint32_t* length);
// Reads the open file into the read buffer block by block, hashed into out's digests, then closes it. Queue empty.
file_fault hash_blocks(open_file* f, const pchar* name, unsigned wanted, batch_entry* out);
