// The lane threads: one per algorithm, each with its hash state, woken for a block of a file or for a batch.
#include <cstdio>
#include "crc32.h"
#include "base.h"
#include "hash_internal.h"
#include "support.h"

uint32_t inline_block_limit = inline_block_threshold;

// One algorithm's worker thread and its hash state.
struct lane {
    algorithm alg;
    plat_handle start_event;
    plat_handle done_event;
    plat_handle thread;
    uint32_t crc_state;           // CRC-32
    plat_crypt_hash hash_handle;  // the other algorithms: the file's hash object
    plat_crypt_prov provider;     // the other algorithms: acquired at the first file that wants it
    bool has_provider;
    const char* failure;          // its last job's failed provider call; the main thread stops the run
};

// What the lanes are woken for: bytes of the file in hand, or every file of a batch.
struct lane_job {
    bool is_batch;
    const uint8_t* data;
    uint32_t length;
    batch* files;
};

// Written by the main thread only while every lane is idle.
static lane lanes[alg_count];
static plat_handle quit_event = invalid_handle;
static lane_job job;

static bool wants(unsigned wanted, algorithm a)
{
    return (wanted & (1u << a)) != 0;
}

// Starts the lane's file: a hash object, or the CRC's start value; null, or
// the provider call that failed.
static const char* lane_begin(lane* l)
{
    if (l->alg == alg_sfv) {
        l->crc_state = 0xFFFFFFFFu;
        return nullptr;
    }
    return plat_crypt_create_hash(l->provider, algorithms[l->alg].alg_id, &l->hash_handle) ? nullptr
                                                                                           : "CryptCreateHash\n";
}

// Adds the bytes to the lane's file; null, or the provider call that failed.
static const char* lane_add(lane* l, const uint8_t* data, uint32_t length)
{
    if (l->alg == alg_sfv) {
        l->crc_state = crc32_block(l->crc_state, data, length);
        return nullptr;
    }
    return plat_crypt_hash_data(l->hash_handle, data, length) ? nullptr : "CryptHashData\n";
}

// Puts the lane's digest of its file into out; null, or the provider call that failed.
static const char* lane_finish(lane* l, batch_entry* out)
{
    algorithm a = l->alg;
    if (a == alg_sfv) {
        out->crc = ~l->crc_state;
        return nullptr;
    }
    uint32_t size = algorithms[a].digest_size;
    if (!plat_crypt_get_hash(l->hash_handle, out->digests[a], &size))
        return "CryptGetHashParam\n";
    return size == algorithms[a].digest_size ? nullptr : algorithms[a].size_message;
}

// Destroys the lane's hash object, if it has one; null, or the failed call.
static const char* lane_end(lane* l)
{
    if (l->alg == alg_sfv)
        return nullptr;
    return plat_crypt_destroy_hash(l->hash_handle) ? nullptr : "CryptDestroyHash\n";
}

// Hashes every file of the batch that wants the lane's algorithm, each a file
// of its own; null, or the provider call that failed.
static const char* lane_hash_batch(lane* l, batch* b)
{
    for (uint32_t i = 0; i < b->count; i++) {
        batch_entry* e = &b->entries[i];
        if (!wants(e->wanted, l->alg))
            continue;
        const batch_slot& s = b->slots[i];
        const char* failure = lane_begin(l);
        if (!failure && s.length)
            failure = lane_add(l, b->buffer + s.offset, s.length);
        if (!failure)
            failure = lane_finish(l, e);
        if (!failure)
            failure = lane_end(l);
        if (failure)
            return failure;
    }
    return nullptr;
}

// The one thread procedure of every lane. A lane only reports a failure:
// every stop runs on the main thread, which alone may touch the walk's folders.
static uint32_t lane_worker(void* parameter)
{
    lane* l = static_cast<lane*>(parameter);
    for (;;) {
        plat_event_wait(l->start_event, plat_infinite);
        plat_event_reset(l->start_event);
        if (plat_event_wait(quit_event, 0))
            return 0;
        l->failure = job.is_batch ? lane_hash_batch(l, job.files) : lane_add(l, job.data, job.length);
        plat_event_set(l->done_event);
    }
}

static plat_handle must_have(plat_handle h, const char* message)
{
    if (h == invalid_handle)
        fatal_message(3, message);
    return h;
}

void start_lane_threads()
{
    quit_event = must_have(plat_event_create(false), "CreateEventW\n");
    for (int a = 0; a < alg_count; a++) {
        lane* l = &lanes[a];
        l->alg = static_cast<algorithm>(a);
        l->has_provider = false;
        l->start_event = must_have(plat_event_create(false), "CreateEventW\n");
        l->done_event = must_have(plat_event_create(false), "CreateEventW\n");
        bool no_memory = false;
        l->thread = plat_thread_start(lane_worker, l, &no_memory);
        if (l->thread == invalid_handle)
            fatal_message(no_memory ? 1 : 3, no_memory ? "Out of memory\n" : "CreateThread\n");
    }
}

void stop_lane_threads()
{
    plat_event_set(quit_event);
    for (algorithm a : stop_order) {
        lane* l = &lanes[a];
        plat_event_set(l->start_event);
        plat_thread_join(l->thread);
        l->thread = invalid_handle;
        if (l->has_provider && !plat_crypt_release(l->provider))
            fatal_message(3, "CryptDestroyHash\n");
        l->has_provider = false;
        plat_event_close(l->done_event);
        plat_event_close(l->start_event);
    }
    plat_event_close(quit_event);
}

// Ends the run on a failed provider call: "Out of memory" (code 1) when
// memory is what it lacked, else its message (code 3).
[[noreturn]] static void provider_failed(const char* message)
{
    if (plat_crypt_out_of_memory())
        fatal_message(1, "Out of memory\n");
    fatal_message(3, message);
}

void acquire_providers(unsigned wanted)
{
    for (algorithm a : digest_order) {
        // A provider context costs milliseconds to acquire on Windows, a hash
        // object next to nothing: each lane keeps its context for the run.
        lane* l = &lanes[a];
        if (!wants(wanted, a) || l->has_provider)
            continue;
        if (!plat_crypt_acquire(algorithms[a].provider_type, &l->provider))
            provider_failed("CryptAcquireContextW\n");
        l->has_provider = true;
    }
}

// Ends the run with the failed provider call's message, if any.
static void must_succeed(const char* failure)
{
    if (failure)
        provider_failed(failure);
}

void begin_file(unsigned wanted)
{
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            must_succeed(lane_begin(&lanes[a]));
}

void hash_here(const uint8_t* data, uint32_t length, unsigned wanted)
{
    // The lanes are idle: hashing here, in their order, shares nothing.
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            must_succeed(lane_add(&lanes[a], data, length));
}

void finish_file(unsigned wanted, batch_entry* out)
{
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            must_succeed(lane_finish(&lanes[a], out));
}

void end_file(unsigned wanted)
{
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            must_succeed(lane_end(&lanes[a]));
}

void hash_batch_here(batch* b)
{
    for (algorithm a : handoff_order)
        if (wants(b->wanted, a))
            must_succeed(lane_hash_batch(&lanes[a], b));
}

// Wakes the lanes of the algorithms in wanted for the job.
static void wake_lanes(const lane_job& what, unsigned wanted)
{
    job = what;
    for (algorithm a : handoff_order) {
        if (wants(wanted, a)) {
            plat_event_reset(lanes[a].done_event);
            plat_event_set(lanes[a].start_event);
        }
    }
}

void wake_for_block(const uint8_t* data, uint32_t length, unsigned wanted)
{
    wake_lanes({false, data, length, nullptr}, wanted);
}

void wake_for_batch(batch* b)
{
    wake_lanes({true, nullptr, 0, b}, b->wanted);
}

void wait_lanes(unsigned wanted)
{
    for (algorithm a : handoff_order) {
        if (wants(wanted, a)) {
            plat_event_wait(lanes[a].done_event, plat_infinite);
            must_succeed(lanes[a].failure);
        }
    }
}
