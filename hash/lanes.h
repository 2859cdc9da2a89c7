// The parallel file hasher: one read of each file, every block hashed by the
// requested algorithms at once, one lane thread per algorithm.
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
    bool failed;                  // its last block could not be hashed; the main thread stops the run
};

extern lane lanes[alg_count];
extern uint8_t* read_buffer;      // allocated by the run after start_lanes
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
// terminal (progress.h), gone before hash_file returns or prints.
hash_result hash_file(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, uint32_t* crc_out,
                      uint8_t* md5_out, uint8_t* sha1_out, uint8_t* sha256_out, uint8_t* sha512_out);

// The lanes' thread procedures.
uint32_t crc_worker(void* parameter);
uint32_t digest_worker(void* parameter);
// Starts one lane thread running proc for that lane (plat_thread_start).
plat_handle start_worker(plat_thread_proc proc, lane* l, bool* no_memory);
