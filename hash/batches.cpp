// The queue of files to hash: batches, files given to workers, their hand-over in the walk's order, settling,
// fault messages, start and stop.
#include <cstdio>
#include <cstring>
#include "base.h"
#include "hash_internal.h"
#include "settings.h"
#include "support.h"
#include "tally.h"

// What the sink gets next, in the walk's order: a batch (handed to the main
// lanes, or hashed already), or the file a worker hashes.
struct queued {
    batch* files;
    bool woken;  // the batch's lanes are to be waited for
    int worker;  // the file of workers[worker]; -1: the batch
};

// Everything in flight is queued in order: a file or a batch per worker, or on
// one core two batches, as the walk fills one while the lanes hash the other.
const uint32_t queue_capacity = 2 + max_workers;

// The queue's whole state, for the run.
struct hash_queue_state {
    batch batches[2];
    batch* filling;
    uint8_t* second_buffer;
    uint32_t second_size;
    batch_sink sink;
    batch_entry alone;           // a file hashed on its own, block by block, on the main thread
    size_t shown_from;           // messages name a path from this unit on (0: whole)
    lane_set* lanes;             // the main thread's: batches, and files when no worker hashes them
    queued queue[queue_capacity];  // a ring, oldest first from first
    uint32_t first;
    uint32_t count;
    file_worker* workers[max_workers];
    bool busy[max_workers];
    uint32_t worker_count;       // started
    uint32_t files_at_once;      // big files hashed at once: workers[0] on (1: none, the main thread reads them)
    uint32_t batch_workers;      // workers the run may start for batches (0: none, the main thread reads them)
    uint32_t batch_files;        // files a batch holds open at most
};

static hash_queue_state q;

void set_batch_sink(batch_sink s)
{
    q.sink = s;
}

void set_message_paths_from(size_t units)
{
    q.shown_from = units;
}

// Says why the file at path got no digest, and counts it; the system's reason
// (null: none) goes to standard error. Every such message comes from here.
static hash_result print_fault(const pchar* path, file_fault fault, const char* why)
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
    to_long_path(path, long_path_buffer);  // the files handed over may have used it
    const pchar* shown = q.shown_from ? path + q.shown_from : long_path_buffer;
    printf("%s %s\n", r.word, printable_name(shown));
    // A changed file has no system error; its reason is the change itself.
    if (!why && fault == fault_changed)
        why = "changed while it was read";
    if (why)
        print_reason(shown, why);
    (*r.count)++;
    return r.result;
}

// Hands a batch's files to the sink, each that could not be read after a
// message that says why, and empties it. Emptied first: the sink may end the
// run (a full disk), and nothing is handed over twice.
static void deliver(batch* b)
{
    uint32_t count = b->count;
    batch_empty(b);
    total_bytes += b->bytes_read;
    uint32_t first = 0;  // the first file not handed over yet
    for (uint32_t i = 0; i < count; i++) {
        const batch_slot& s = b->slots[i];
        if (s.fault == fault_none) {
            tally.hashed += b->entries[i].result != hash_mark;
            continue;
        }
        // The files before it go first, so that its message keeps its place.
        if (i > first)
            q.sink(b->entries + first, i - first);
        first = i;
        b->entries[i].result = print_fault(b->paths + s.path_at, s.fault, s.reason[0] ? s.reason : nullptr);
    }
    if (count > first)
        q.sink(b->entries + first, count - first);
}

// Hands the worker's file or batch to the sink once it is hashed, or says why
// a file got no digest; an interrupt it saw stops the run here, after the
// files before it.
static void deliver_worker(uint32_t index)
{
    file_worker* w = q.workers[index];
    file_fault fault = worker_wait(w);
    q.busy[index] = false;
    if (fault == fault_provider)
        provider_failed(w->reader.failure);
    if (w->job) {
        deliver(w->job);
        return;
    }
    total_bytes += w->reader.bytes_read;
    if (fault == fault_stopped)
        interrupted_stop();
    if (fault == fault_none) {
        tally.hashed++;
    } else {
        print_fault(w->path, fault, w->file.why);
        w->entry.result = hash_failed;
        w->entry.wanted = 0;
    }
    q.sink(&w->entry, 1);
}

// Hands what is oldest in the queue to the sink, waiting for it as needed.
static void deliver_oldest()
{
    queued item = q.queue[q.first];
    q.first = (q.first + 1) % queue_capacity;
    q.count--;
    if (item.worker >= 0) {
        deliver_worker(static_cast<uint32_t>(item.worker));
        return;
    }
    if (item.woken)
        must_succeed(wait_lanes(q.lanes, item.files->wanted));
    deliver(item.files);
}

// True when the batch is queued, hashed or not yet handed over.
static bool is_queued(const batch* b)
{
    for (uint32_t i = 0; i < q.count; i++)
        if (q.queue[(q.first + i) % queue_capacity].files == b)
            return true;
    return false;
}

static void enqueue(const queued& item)
{
    q.queue[(q.first + q.count) % queue_capacity] = item;
    q.count++;
}

// The buffer of the batch being filled: the read buffer, or a second one of
// the same size for the batch filled while the lanes hash the other.
static uint8_t* filling_buffer()
{
    if (q.filling == &q.batches[0])
        return read_buffer;
    uint32_t size = static_cast<uint32_t>(settings.opt_bufsize);
    if (q.second_size != size) {
        mem_free(q.second_buffer);
        q.second_buffer = static_cast<uint8_t*>(mem_alloc(size));
        q.second_size = size;
    }
    return q.second_buffer;
}

static int idle_worker(uint32_t among);

// Queues the batch being filled and fills another one meanwhile: a worker
// reads and hashes it when the run has workers, else the walk reads it here
// and the main lanes hash it, a batch too small to pay for waking them here.
static void hand_off()
{
    batch* b = q.filling;
    if (b->count == 0)
        return;
    int worker = q.batch_workers > 0 ? idle_worker(q.batch_workers) : -1;
    if (worker >= 0) {
        q.busy[worker] = true;
        q.filling = worker_give_batch(q.workers[worker], b);
        enqueue({nullptr, false, worker});
        return;
    }
    // Its own buffer: the other batch may still be hashed.
    read_batch(b, filling_buffer());
    batch* other = b == &q.batches[0] ? &q.batches[1] : &q.batches[0];
    while (is_queued(other))
        deliver_oldest();
    must_succeed(acquire_providers(q.lanes, b->wanted));
    if (b->bytes_read < inline_block_limit) {
        must_succeed(hash_batch_here(q.lanes, b));
        if (q.count == 0)
            deliver(b);
        else
            enqueue({b, false, -1});
    } else {
        wake_for_batch(q.lanes, b);
        enqueue({b, true, -1});
    }
    q.filling = other;
}

void hash_settle()
{
    hand_off();
    while (q.count)
        deliver_oldest();
}

bool hash_beside_walk()
{
    return q.count > 0 || q.filling->bytes >= inline_block_limit;
}

// Reports why the file at path got no digest once every file queued before it
// has been handed over, so that messages keep the walk's order.
static hash_result report(const pchar* path, file_fault fault, const char* why)
{
    hash_settle();
    return print_fault(path, fault, why);
}

// Hands over, oldest first, what workers have finished, without waiting.
static void deliver_finished()
{
    while (q.count) {
        const queued& item = q.queue[q.first];
        if (item.worker < 0 || !worker_finished(q.workers[item.worker]))
            return;
        deliver_oldest();
    }
}

// True when a worker could take a batch now.
static bool worker_free()
{
    deliver_finished();
    if (q.worker_count < q.batch_workers)
        return true;
    for (uint32_t i = 0; i < q.worker_count && i < q.batch_workers; i++)
        if (!q.busy[i])
            return true;
    return false;
}

// Keeps a copy of path in the batch, for a message; gives where it starts.
static size_t keep_path(batch* b, const pchar* path)
{
    size_t units = wstr_length(path) + 1;
    if (b->paths_used + units > b->paths_capacity) {
        size_t capacity = (b->paths_used + units) * 2;
        b->paths = static_cast<pchar*>(mem_grow(b->paths, b->paths_used * sizeof(pchar), capacity * sizeof(pchar)));
        b->paths_capacity = capacity;
    }
    size_t at = b->paths_used;
    memcpy(b->paths + at, path, units * sizeof(pchar));
    b->paths_used += units;
    return at;
}

// Puts an entry behind the batch's others: its slot's bytes come next in the
// buffer, no fault yet; the caller fills in its file, room, path and name.
static batch_slot* add_entry(batch* b, hash_result result, unsigned wanted, void* owner)
{
    batch_entry* e = &b->entries[b->count];
    batch_slot* s = &b->slots[b->count];
    b->count++;
    s->offset = b->bytes;
    s->fault = fault_none;
    s->reason[0] = 0;
    e->result = result;
    e->wanted = wanted;
    e->owner = owner;
    e->name = s->name;
    return s;
}

// Puts the open file behind the files in the batch being filled, whose room it
// fits with a byte to spare; the batch reads it when it is handed off.
static void queue_open(const open_file& f, const pchar* name, const pchar* path, size_t name_length,
                       unsigned wanted, void* owner)
{
    batch* b = q.filling;
    batch_slot* s = add_entry(b, hash_done, wanted, owner);
    s->length = static_cast<uint32_t>(f.stamp.size) + 1;
    s->file = f;
    s->path_at = keep_path(b, path);
    memcpy(s->name, name, (name_length + 1) * sizeof(pchar));
    b->bytes += s->length;
    b->wanted |= wanted;
    // Enough to keep the lanes busy while the walk opens the next files, as
    // many descriptors as a batch may hold, or enough for a free worker.
    if (b->bytes >= handoff_bytes || b->count == q.batch_files ||
        (b->count >= batch_early_files && b->bytes >= inline_block_limit && q.batch_workers > 0 && worker_free()))
        hand_off();
}

void hash_queue_mark(void* owner)
{
    batch_entry mark = {};
    mark.result = hash_mark;
    mark.owner = owner;
    if (q.count == 0 && q.filling->count == 0) {
        q.sink(&mark, 1);  // nothing is owed before it
        return;
    }
    // A slot of no bytes and no file: reading and hashing pass it over.
    batch* b = q.filling;
    batch_slot* s = add_entry(b, hash_mark, 0, owner);
    s->length = 0;
    s->file = {invalid_handle, false, {}, nullptr};
    s->path_at = 0;
    s->name[0] = 0;
    if (b->count == q.batch_files)
        hand_off();
}

// An idle worker, started if the run may have one more; -1 when none may be
// had (the main thread reads the file). Waits for the oldest queued file when
// every worker is busy.
static int idle_worker(uint32_t among)
{
    for (;;) {
        for (uint32_t i = 0; i < q.worker_count && i < among; i++)
            if (!q.busy[i])
                return static_cast<int>(i);
        if (q.worker_count < among) {
            bool no_memory = false;
            file_worker* w = worker_start(&no_memory);
            if (w) {
                q.workers[q.worker_count] = w;
                q.busy[q.worker_count] = false;
                return static_cast<int>(q.worker_count++);
            }
            // Fewer files at once, rather than no run: what could be started serves.
            among = q.worker_count;
            q.batch_workers = q.worker_count;
            if (q.files_at_once > q.worker_count)
                q.files_at_once = q.worker_count;
            if (q.worker_count == 0)
                return -1;
            continue;
        }
        deliver_oldest();
    }
}

hash_result hash_queue(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, unsigned wanted,
                       void* owner, bool ask_cache)
{
    open_file f;
    file_fault fault = open_to_hash(folder, top, name, path, &f);
    if (fault == fault_none && ask_cache)
        plat_file_ask_cache(f.handle);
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
    size_t name_length = wstr_length(name);
    uint32_t bufsize = static_cast<uint32_t>(settings.opt_bufsize);
    if (f.stamped && f.stamp.size < bufsize && name_length < batch_name_units) {
        if (plat_interrupted()) {
            plat_file_close(f.handle);
            hash_settle();  // the files before it get their lines
            interrupted_stop();
        }
        if (f.stamp.size >= bufsize - q.filling->bytes)
            hand_off();
        queue_open(f, name, path, name_length, wanted, owner);
        return hash_done;
    }
    // A file of a block or more: a worker reads it beside the walk when the
    // run hashes several files at once.
    int worker = q.files_at_once > 1 ? (hand_off(), idle_worker(q.files_at_once)) : -1;
    if (worker >= 0) {
        q.busy[worker] = true;
        worker_give(q.workers[worker], &f, path, name, wanted, owner);
        enqueue({nullptr, false, worker});
        return hash_done;
    }
    must_succeed(acquire_providers(q.lanes, wanted));
    hash_settle();
    q.alone.result = hash_done;
    q.alone.wanted = wanted;
    q.alone.owner = owner;
    q.alone.name = name;
    block_reader reader = {q.lanes, read_buffer, bufsize, true, nullptr, 0, nullptr};
    fault = hash_blocks(&f, name, wanted, &q.alone, &reader);
    total_bytes += reader.bytes_read;
    if (fault != fault_none)
        return report(path, fault, f.why);
    tally.hashed++;
    q.sink(&q.alone, 1);
    return hash_done;
}

void start_lanes()
{
    bool no_memory = false;
    q.filling = &q.batches[0];
    q.first = 0;
    q.count = 0;
    q.worker_count = 0;
    q.lanes = lane_set_start(&no_memory);
    if (!q.lanes)
        fatal_message(no_memory ? 1 : 3, no_memory ? "Out of memory\n" : "CreateThread\n");
    // One file per core, each read once: a file's own lanes keep at most its
    // slowest algorithm's core busy. A process short of descriptors reads one
    // file at a time, as each worker holds one more.
    uint32_t cores = plat_cpu_count();
    q.files_at_once = cores < max_file_workers ? cores : max_file_workers;
    if (plat_open_limit() < 64)
        q.files_at_once = 1;
    // Batches of small files: twice as many workers, so that while the walk
    // waits for the oldest, another core has a batch to read (a worker with a
    // batch holds at most one buffer, as one with a big file).
    q.batch_workers = q.files_at_once > 1 ? 2 * q.files_at_once : 0;
    if (q.batch_workers > max_workers)
        q.batch_workers = max_workers;
    // A batch holds its files open until it is read: all batches open at once
    // hold an eighth of the descriptors at most, and a process short of them
    // reads each file as it comes.
    uint64_t files = plat_open_limit() / 8 / (q.batch_workers + 1);
    q.batch_files = files > batch_capacity ? batch_capacity : files < 1 ? 1 : static_cast<uint32_t>(files);
}

uint64_t hash_open_files()
{
    return q.batch_workers * q.batch_files + q.batch_files - 1;
}

// Frees a batch's paths, and the batch itself unless it is one of the queue's own.
static void batch_release(batch* b)
{
    mem_free(b->paths);
    b->paths = nullptr;
    b->paths_used = 0;
    b->paths_capacity = 0;
    if (b != &q.batches[0] && b != &q.batches[1])
        mem_free(b);
}

void stop_lanes()
{
    // Batches change hands with workers: each is held by one worker, or is
    // the one being filled, or the queue's idle one.
    for (uint32_t i = 0; i < q.worker_count; i++)
        batch_release(worker_stop(q.workers[i]));
    batch_release(q.filling);
    batch_release(&q.batches[0]);  // a second release of one of these frees nothing
    batch_release(&q.batches[1]);
    q.worker_count = 0;
    must_succeed(lane_set_stop(q.lanes));
    q.lanes = nullptr;
    mem_free(q.second_buffer);
    q.second_buffer = nullptr;
    q.second_size = 0;
}
