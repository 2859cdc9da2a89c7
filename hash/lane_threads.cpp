// The lane sets: one thread per algorithm, each with its hash state, woken for a block of a file or for a batch.
#include <cstdio>
#include "crc32.h"
#include "base.h"
#include "hash_internal.h"
#include "support.h"

uint32_t inline_block_limit = inline_block_threshold;

struct lane_set;

// One algorithm's thread and its hash state.
struct lane {
    algorithm alg;
    lane_set* set;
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

// One file's lanes at a time. Written by the thread that drives them only while every lane is idle.
struct lane_set {
    lane lanes[alg_count];
    plat_handle quit_event;
    lane_job job;
};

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
    lane_set* set = l->set;
    for (;;) {
        plat_event_wait(l->start_event, plat_infinite);
        plat_event_reset(l->start_event);
        if (plat_event_wait(set->quit_event, 0))
            return 0;
        const lane_job& job = set->job;
        l->failure = job.is_batch ? lane_hash_batch(l, job.files) : lane_add(l, job.data, job.length);
        plat_event_set(l->done_event);
    }
}

// Ends the lanes started so far, one at a time, and releases their provider
// contexts and events; null, or the call that failed.
static const char* stop_started(lane_set* set, int started)
{
    const char* failure = nullptr;
    plat_event_set(set->quit_event);
    for (algorithm a : stop_order) {
        lane* l = &set->lanes[a];
        if (a >= started)
            continue;
        plat_event_set(l->start_event);
        plat_thread_join(l->thread);
        l->thread = invalid_handle;
        if (l->has_provider && !plat_crypt_release(l->provider))
            failure = "CryptDestroyHash\n";
        l->has_provider = false;
        plat_event_close(l->done_event);
        plat_event_close(l->start_event);
    }
    plat_event_close(set->quit_event);
    return failure;
}

lane_set* lane_set_start(bool* no_memory)
{
    *no_memory = false;
    lane_set* set = static_cast<lane_set*>(mem_try_alloc(sizeof(lane_set)));
    if (!set) {
        *no_memory = true;
        return nullptr;
    }
    set->quit_event = plat_event_create(false);
    if (set->quit_event == invalid_handle) {
        mem_free(set);
        return nullptr;
    }
    for (int a = 0; a < alg_count; a++) {
        lane* l = &set->lanes[a];
        l->alg = static_cast<algorithm>(a);
        l->set = set;
        l->has_provider = false;
        l->failure = nullptr;
        l->start_event = plat_event_create(false);
        l->done_event = plat_event_create(false);
        l->thread = invalid_handle;
        if (l->start_event != invalid_handle && l->done_event != invalid_handle)
            l->thread = plat_thread_start(lane_worker, l, no_memory);
        if (l->thread == invalid_handle) {
            if (l->start_event != invalid_handle)
                plat_event_close(l->start_event);
            if (l->done_event != invalid_handle)
                plat_event_close(l->done_event);
            stop_started(set, a);
            mem_free(set);
            return nullptr;
        }
    }
    return set;
}

const char* lane_set_stop(lane_set* set)
{
    if (!set)
        return nullptr;
    const char* failure = stop_started(set, alg_count);
    mem_free(set);
    return failure;
}

void provider_failed(const char* message)
{
    if (plat_crypt_out_of_memory())
        fatal_message(1, "Out of memory\n");
    fatal_message(3, message);
}

void must_succeed(const char* failure)
{
    if (failure)
        provider_failed(failure);
}

const char* acquire_providers(lane_set* set, unsigned wanted)
{
    for (algorithm a : digest_order) {
        // A provider context costs milliseconds to acquire on Windows, a hash
        // object next to nothing: each lane keeps its context for the run.
        lane* l = &set->lanes[a];
        if (!wants(wanted, a) || l->has_provider)
            continue;
        if (!plat_crypt_acquire(algorithms[a].provider_type, &l->provider))
            return "CryptAcquireContextW\n";
        l->has_provider = true;
    }
    return nullptr;
}

const char* begin_file(lane_set* set, unsigned wanted)
{
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            if (const char* failure = lane_begin(&set->lanes[a]))
                return failure;
    return nullptr;
}

const char* hash_here(lane_set* set, const uint8_t* data, uint32_t length, unsigned wanted)
{
    // The lanes are idle: hashing here, in their order, shares nothing.
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            if (const char* failure = lane_add(&set->lanes[a], data, length))
                return failure;
    return nullptr;
}

const char* finish_file(lane_set* set, unsigned wanted, batch_entry* out)
{
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            if (const char* failure = lane_finish(&set->lanes[a], out))
                return failure;
    return nullptr;
}

const char* end_file(lane_set* set, unsigned wanted)
{
    const char* failure = nullptr;
    // Every object is destroyed, even after one fails.
    for (algorithm a : handoff_order)
        if (wants(wanted, a))
            if (const char* f = lane_end(&set->lanes[a]))
                failure = f;
    return failure;
}

const char* hash_batch_here(lane_set* set, batch* b)
{
    for (algorithm a : handoff_order)
        if (wants(b->wanted, a))
            if (const char* failure = lane_hash_batch(&set->lanes[a], b))
                return failure;
    return nullptr;
}

// Wakes the lanes of the algorithms in wanted for the job.
static void wake_lanes(lane_set* set, const lane_job& what, unsigned wanted)
{
    set->job = what;
    for (algorithm a : handoff_order) {
        if (wants(wanted, a)) {
            plat_event_reset(set->lanes[a].done_event);
            plat_event_set(set->lanes[a].start_event);
        }
    }
}

void wake_for_block(lane_set* set, const uint8_t* data, uint32_t length, unsigned wanted)
{
    wake_lanes(set, {false, data, length, nullptr}, wanted);
}

void wake_for_batch(lane_set* set, batch* b)
{
    wake_lanes(set, {true, nullptr, 0, b}, b->wanted);
}

const char* wait_lanes(lane_set* set, unsigned wanted)
{
    const char* failure = nullptr;
    for (algorithm a : handoff_order) {
        if (wants(wanted, a)) {
            plat_event_wait(set->lanes[a].done_event, plat_infinite);
            if (set->lanes[a].failure)
                failure = set->lanes[a].failure;
        }
    }
    return failure;
}
