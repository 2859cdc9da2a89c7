// File workers: threads that each read and hash one file block by block with a lane set of their own.
#include <cstring>
#include <new>
#include "base.h"
#include "hash_internal.h"
#include "progress.h"
#include "settings.h"

// The worker's thread: one file or batch per wake-up, its result left in the worker.
static uint32_t worker_thread(void* parameter)
{
    file_worker* w = static_cast<file_worker*>(parameter);
    for (;;) {
        plat_event_wait(w->start_event, plat_infinite);
        plat_event_reset(w->start_event);
        if (w->quit)
            return 0;
        if (w->job) {
            // Hashed here: the other workers keep the other cores busy, and a
            // wake-up of the lanes would cost more than it saves.
            read_batch(w->job, w->buffer);
            w->reader.failure = hash_batch_here(w->lanes, w->job);
            w->fault = w->reader.failure ? fault_provider : fault_none;
        } else {
            // A reason in w->file.why is this thread's text: it stands until the worker's next file.
            w->fault = hash_blocks(&w->file, w->name, w->wanted, &w->entry, &w->reader);
        }
        plat_event_set(w->done_event);
    }
}

file_worker* worker_start(bool* no_memory)
{
    *no_memory = false;
    file_worker* w = static_cast<file_worker*>(mem_try_alloc(sizeof(file_worker)));
    if (!w) {
        *no_memory = true;
        return nullptr;
    }
    new (&w->done) std::atomic<uint64_t>(0);
    w->lanes = lane_set_start(no_memory);
    w->thread = invalid_handle;
    w->quit = false;
    w->buffer = nullptr;
    w->buffer_size = 0;
    w->path = nullptr;
    w->path_capacity = 0;
    w->job = nullptr;
    w->held = static_cast<batch*>(mem_try_alloc(sizeof(batch)));
    if (w->held) {
        w->held->paths = nullptr;
        w->held->paths_capacity = 0;
        batch_empty(w->held);
    } else {
        *no_memory = true;
    }
    w->start_event = plat_event_create(false);
    w->done_event = plat_event_create(false);
    if (w->lanes && w->held && w->start_event != invalid_handle && w->done_event != invalid_handle)
        w->thread = plat_thread_start(worker_thread, w, no_memory);
    if (w->thread == invalid_handle) {
        if (w->start_event != invalid_handle)
            plat_event_close(w->start_event);
        if (w->done_event != invalid_handle)
            plat_event_close(w->done_event);
        must_succeed(lane_set_stop(w->lanes));
        mem_free(w->held);
        mem_free(w);
        return nullptr;
    }
    return w;
}

batch* worker_stop(file_worker* w)
{
    if (!w)
        return nullptr;
    w->quit = true;
    plat_event_set(w->start_event);
    plat_thread_join(w->thread);
    plat_event_close(w->start_event);
    plat_event_close(w->done_event);
    const char* failure = lane_set_stop(w->lanes);
    mem_free(w->buffer);
    mem_free(w->path);
    batch* held = w->held;
    mem_free(w);
    must_succeed(failure);
    return held;
}

// Gives the worker a buffer of at least size bytes: -bufsize for a file, a
// batch's bytes for a batch, so that a worker that only ever reads batches of
// small files holds no more than they need.
static void size_buffer(file_worker* w, uint32_t size)
{
    if (w->buffer_size < size) {
        mem_free(w->buffer);
        w->buffer = static_cast<uint8_t*>(mem_alloc(size));
        w->buffer_size = size;
    }
}

batch* worker_give_batch(file_worker* w, batch* b)
{
    must_succeed(acquire_providers(w->lanes, b->wanted));
    size_buffer(w, b->bytes);
    batch* spare = w->held;
    w->held = b;
    w->job = b;
    w->reader.failure = nullptr;
    plat_event_reset(w->done_event);
    plat_event_set(w->start_event);
    return spare;
}

void worker_give(file_worker* w, open_file* f, const pchar* path, const pchar* name, unsigned wanted, void* owner)
{
    must_succeed(acquire_providers(w->lanes, wanted));
    uint32_t size = static_cast<uint32_t>(settings.opt_bufsize);
    size_buffer(w, size);
    // The walk reuses its buffers at once: the worker keeps copies of the path and the name.
    size_t path_units = wstr_length(path) + 1;
    size_t name_units = wstr_length(name) + 1;
    if (w->path_capacity < path_units + name_units) {
        mem_free(w->path);
        w->path_capacity = path_units + name_units;
        w->path = static_cast<pchar*>(mem_alloc(w->path_capacity * sizeof(pchar)));
    }
    memcpy(w->path, path, path_units * sizeof(pchar));
    memcpy(w->path + path_units, name, name_units * sizeof(pchar));
    w->name = w->path + path_units;
    w->job = nullptr;
    w->file = *f;
    w->wanted = wanted;
    w->entry.wanted = wanted;
    w->entry.owner = owner;
    w->entry.name = w->name;
    w->entry.result = hash_done;
    w->reader = {w->lanes, w->buffer, size, false, &w->done, 0, nullptr};
    w->done.store(0, std::memory_order_relaxed);
    plat_event_reset(w->done_event);
    plat_event_set(w->start_event);
}

bool worker_finished(file_worker* w)
{
    return plat_event_wait(w->done_event, 0);
}

file_fault worker_wait(file_worker* w)
{
    if (w->job) {
        plat_event_wait(w->done_event, plat_infinite);
        return w->fault;
    }
    if (!plat_event_wait(w->done_event, 0)) {
        // The status line follows the file the walk waits for.
        progress_begin(w->name, w->file.stamped ? w->file.stamp.size : 0);
        uint64_t shown = 0;
        while (!plat_event_wait(w->done_event, 100)) {
            uint64_t now = w->done.load(std::memory_order_relaxed);
            progress_advance(static_cast<uint32_t>(now - shown));
            shown = now;
        }
        progress_end();
    }
    return w->fault;
}
