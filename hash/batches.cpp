// The queue of files to hash: batches, their hand-off to the lanes, settling, fault messages, start and stop.
#include <cstdio>
#include <cstring>
#include "base.h"
#include "hash_internal.h"
#include "settings.h"
#include "support.h"
#include "tally.h"

// Two batches: the walk fills one while the lanes hash the other.
static batch batches[2];
static batch* filling = &batches[0];
static batch* hashing = nullptr;     // handed to the lanes and not yet waited for
static uint8_t* second_buffer = nullptr;
static uint32_t second_size = 0;
static batch_sink sink = nullptr;
static batch_entry alone;            // a file hashed on its own, block by block
static size_t shown_from = 0;        // messages name a path from this unit on (0: whole)

void set_batch_sink(batch_sink s)
{
    sink = s;
}

void set_message_paths_from(size_t units)
{
    shown_from = units;
}

// Hands a batch's files to the sink and empties it. Emptied first: the sink
// may end the run (a full disk), and nothing is handed over twice.
static void deliver(batch* b)
{
    uint32_t count = b->count;
    b->count = 0;
    b->bytes = 0;
    b->wanted = 0;
    sink(b->entries, count);
}

// Waits for the batch the lanes hash, if any, and hands its files over.
static void finish_hashing()
{
    if (!hashing)
        return;
    batch* b = hashing;
    wait_lanes(b->wanted);
    hashing = nullptr;
    deliver(b);
}

// The buffer of the batch being filled: the read buffer, or a second one of
// the same size for the batch filled while the lanes hash the other.
static uint8_t* filling_buffer()
{
    if (filling == &batches[0])
        return read_buffer;
    uint32_t size = static_cast<uint32_t>(settings.opt_bufsize);
    if (second_size != size) {
        mem_free(second_buffer);
        second_buffer = static_cast<uint8_t*>(mem_alloc(size));
        second_size = size;
    }
    return second_buffer;
}

// Hands the batch being filled to the lanes, after the one they hash, and
// fills the other one meanwhile; a batch too small to pay for waking them is
// hashed and handed over here.
static void hand_off()
{
    batch* b = filling;
    if (b->count == 0)
        return;
    finish_hashing();
    if (b->bytes < inline_block_limit) {
        hash_batch_here(b);
        deliver(b);
        return;
    }
    hashing = b;
    wake_for_batch(b);
    filling = b == &batches[0] ? &batches[1] : &batches[0];
    filling->buffer = filling_buffer();
}

void hash_settle()
{
    hand_off();
    finish_hashing();
}

bool hash_beside_walk()
{
    return hashing != nullptr || filling->bytes >= inline_block_limit;
}

// Reports why the file at path got no digest, once every file queued before
// it has been handed over, so that messages keep the walk's order, and counts
// it; the system's reason (null: none) goes to standard error. Every such
// message comes from here.
static hash_result report(const pchar* path, file_fault fault, const char* why)
{
    struct fault_report {
        const char* word;
        hash_result result;
        uint64_t* count;
    };
    const fault_report reports[] = {
        {nullptr, hash_done, nullptr},
        {"Outside", hash_outside, &tally.outside},
        {"Open", hash_failed, &tally.not_opened},
        {"Read", hash_failed, &tally.not_read},
        {"Changed", hash_failed, &tally.changed},
    };
    const fault_report& r = reports[fault];
    hash_settle();
    to_long_path(path, long_path_buffer);  // the files handed over may have used it
    const pchar* shown = shown_from ? path + shown_from : long_path_buffer;
    printf("%s %s\n", r.word, printable_name(shown));
    // A changed file has no system error; its reason is the change itself.
    if (!why && fault == fault_changed)
        why = "changed while it was read";
    if (why)
        print_reason(shown, why);
    (*r.count)++;
    return r.result;
}

// Reads the open file whole into the batch being filled, behind the files
// there, whose room it fits with a byte to spare; closes the file.
static hash_result queue_whole(open_file* f, const pchar* name, const pchar* path, size_t name_length,
                               unsigned wanted, void* owner)
{
    if (plat_interrupted()) {
        plat_file_close(f->handle);
        hash_settle();  // the files before it get their lines
        interrupted_stop();
    }
    batch* b = filling;
    if (b->count == 0)
        b->buffer = filling_buffer();
    uint32_t length = 0;
    file_fault fault =
        read_whole(f, b->buffer + b->bytes, static_cast<uint32_t>(settings.opt_bufsize) - b->bytes, &length);
    if (fault != fault_none)
        return report(path, fault, f->why);
    batch_entry* e = &b->entries[b->count];
    batch_slot* s = &b->slots[b->count];
    b->count++;
    s->offset = b->bytes;
    s->length = length;
    memcpy(s->name, name, (name_length + 1) * sizeof(pchar));
    e->wanted = wanted;
    e->owner = owner;
    e->name = s->name;
    b->bytes += length;
    b->wanted |= wanted;
    // Enough to keep the lanes busy while the walk reads the next files.
    if (b->bytes >= handoff_bytes)
        hand_off();
    return hash_done;
}

hash_result hash_queue(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, unsigned wanted,
                       void* owner)
{
    open_file f;
    file_fault fault = open_to_hash(folder, top, name, path, &f);
    if (fault == fault_open) {
        // Asked only once the open failed: a file that opens costs nothing more.
        to_long_path(path, long_path_buffer);
        if (plat_link_dangles({folder, name, long_path_buffer})) {
            hash_settle();  // the caller's message follows the files before it
            return hash_dangling;
        }
    }
    if (fault != fault_none)
        return report(path, fault, f.why);
    acquire_providers(wanted);
    size_t name_length = wstr_length(name);
    uint32_t bufsize = static_cast<uint32_t>(settings.opt_bufsize);
    if (f.stamped && f.stamp.size < bufsize && name_length < batch_name_units) {
        if (f.stamp.size >= bufsize - filling->bytes || filling->count == batch_capacity)
            hand_off();
        return queue_whole(&f, name, path, name_length, wanted, owner);
    }
    hash_settle();
    alone.wanted = wanted;
    alone.owner = owner;
    alone.name = name;
    fault = hash_blocks(&f, name, wanted, &alone);
    if (fault != fault_none)
        return report(path, fault, f.why);
    sink(&alone, 1);
    return hash_done;
}

void start_lanes()
{
    start_lane_threads();
}

void stop_lanes()
{
    stop_lane_threads();
    mem_free(second_buffer);
    second_buffer = nullptr;
    second_size = 0;
}
