#include "lanes.h"
#include <cstdio>
#include <cstring>
#include "crc32.h"
#include "progress.h"
#include "settings.h"
#include "support.h"
#include "tally.h"

lane lanes[alg_count];
uint8_t* read_buffer = nullptr;
uint32_t block_length = 0;
plat_handle quit_event = invalid_handle;
uint64_t total_bytes = 0;
uint32_t inline_block_limit = inline_block_threshold;

// What the lanes are woken for: a block of the file in hand, or the batch.
enum lane_job { job_block, job_batch };
static lane_job job = job_block;

// Files read whole into a buffer, to be hashed together.
struct batch {
    batch_entry entries[batch_capacity];
    uint32_t count;
    uint32_t bytes;        // of the buffer they fill
    unsigned wanted;       // every algorithm any of them wants
    uint8_t* buffer;       // the read buffer, or the second one
};
// Two batches: the walk fills one while the lanes hash the other.
static batch batches[2];
static batch* filling = &batches[0];
static batch* hashing = nullptr;     // handed to the lanes and not yet waited for
static uint8_t* second_buffer = nullptr;
static uint32_t second_size = 0;
static batch_sink sink = nullptr;

// Null, or the provider call that failed. A lane only reports it: every stop
// runs on the main thread, which alone may touch the walk's folders.
static const char* hash_block(lane* l)
{
    if (l->alg == alg_sfv) {
        l->crc_state = crc32_block(l->crc_state, read_buffer, block_length);
        return nullptr;
    }
    return plat_crypt_hash_data(l->hash_handle, read_buffer, block_length) ? nullptr : "CryptHashData\n";
}

// Hashes every file of the batch that wants the lane's algorithm, each with a
// hash object of its own; null, or the provider call that failed.
static const char* hash_batch(lane* l, batch* b)
{
    algorithm a = l->alg;
    for (uint32_t i = 0; i < b->count; i++) {
        batch_entry* e = &b->entries[i];
        if (!(e->wanted & (1u << a)))
            continue;
        const uint8_t* data = b->buffer + e->offset;
        if (a == alg_sfv) {
            e->crc = ~crc32_block(0xFFFFFFFFu, data, e->length);
            continue;
        }
        plat_crypt_hash h;
        if (!plat_crypt_create_hash(l->provider, algorithms[a].alg_id, &h))
            return "CryptCreateHash\n";
        if (e->length && !plat_crypt_hash_data(h, data, e->length))
            return "CryptHashData\n";
        uint32_t size = algorithms[a].digest_size;
        if (!plat_crypt_get_hash(h, e->digests[a], &size))
            return "CryptGetHashParam\n";
        if (size != algorithms[a].digest_size)
            return algorithms[a].size_message;
        if (!plat_crypt_destroy_hash(h))
            return "CryptDestroyHash\n";
    }
    return nullptr;
}

static uint32_t lane_loop(lane* l)
{
    for (;;) {
        plat_event_wait(l->start_event, plat_infinite);
        plat_event_reset(l->start_event);
        if (plat_event_wait(quit_event, 0))
            return 0;
        l->failure = job == job_batch ? hash_batch(l, hashing) : hash_block(l);
        plat_event_set(l->done_event);
    }
}

uint32_t crc_worker(void* parameter)
{
    return lane_loop(static_cast<lane*>(parameter));
}

uint32_t digest_worker(void* parameter)
{
    return lane_loop(static_cast<lane*>(parameter));
}

plat_handle start_worker(plat_thread_proc proc, lane* l, bool* no_memory)
{
    return plat_thread_start(proc, l, no_memory);
}

// Ends the run on a failed provider call: "Out of memory" (code 1) when
// memory is what it lacked, else its message (code 3).
[[noreturn]] static void provider_failed(const char* message)
{
    if (plat_crypt_out_of_memory())
        fatal_message(1, "Out of memory\n");
    fatal_message(3, message);
}

static plat_handle must_have(plat_handle h, const char* message)
{
    if (h == invalid_handle)
        fatal_message(3, message);
    return h;
}

void start_lanes()
{
    quit_event = must_have(plat_event_create(false), "CreateEventW\n");
    for (int a = 0; a < alg_count; a++) {
        lane* l = &lanes[a];
        l->alg = static_cast<algorithm>(a);
        l->has_provider = false;
        l->start_event = must_have(plat_event_create(false), "CreateEventW\n");
        l->done_event = must_have(plat_event_create(false), "CreateEventW\n");
        bool no_memory = false;
        l->thread = start_worker(a == alg_sfv ? crc_worker : digest_worker, l, &no_memory);
        if (l->thread == invalid_handle)
            fatal_message(no_memory ? 1 : 3, no_memory ? "Out of memory\n" : "CreateThread\n");
    }
}

void stop_lanes()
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
    mem_free(second_buffer);
    second_buffer = nullptr;
    second_size = 0;
}

// Wakes the lanes of the algorithms in wanted for the job.
static void wake_lanes(lane_job what, unsigned wanted)
{
    job = what;
    for (algorithm a : handoff_order) {
        if (wanted & (1u << a)) {
            plat_event_reset(lanes[a].done_event);
            plat_event_set(lanes[a].start_event);
        }
    }
}

// Waits for the lanes of the algorithms in wanted; a failed provider call
// ends the run.
static void wait_lanes(unsigned wanted)
{
    for (algorithm a : handoff_order) {
        if (wanted & (1u << a)) {
            plat_event_wait(lanes[a].done_event, plat_infinite);
            if (lanes[a].failure)
                provider_failed(lanes[a].failure);
        }
    }
}

// Acquires the provider contexts of the algorithms in wanted that have none yet.
static void acquire_providers(unsigned wanted)
{
    for (algorithm a : digest_order) {
        // A provider context costs milliseconds to acquire on Windows, a hash
        // object next to nothing: each lane keeps its context for the run.
        lane* l = &lanes[a];
        if (!(wanted & (1u << a)) || l->has_provider)
            continue;
        if (!plat_crypt_acquire(algorithms[a].provider_type, &l->provider))
            provider_failed("CryptAcquireContextW\n");
        l->has_provider = true;
    }
}

void set_batch_sink(batch_sink s)
{
    sink = s;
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
        // Hashed here, in the lanes' order.
        for (algorithm a : handoff_order) {
            if (b->wanted & (1u << a)) {
                const char* failure = hash_batch(&lanes[a], b);
                if (failure)
                    provider_failed(failure);
            }
        }
        deliver(b);
        return;
    }
    hashing = b;
    wake_lanes(job_batch, b->wanted);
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

// The path of the file open_to_hash opened last.
static const pchar* path_in_hand = nullptr;

// Reports why the file in hand got no digest, once every file queued before
// it has been handed over, so that messages keep the walk's order, and counts
// it; the system's reason (null: none), taken at the failed call, goes to
// standard error. Every such message comes from here.
static hash_result report(const char* what, hash_result result, const char* why, uint64_t* count)
{
    hash_settle();
    to_long_path(path_in_hand, long_path_buffer);  // the files handed over may have used it
    printf("%s %s\n", what, printable_name(long_path_buffer));
    if (why)
        print_reason(long_path_buffer, why);
    (*count)++;
    return result;
}

// A file open for hashing and what it was when opened: a file changed while
// it is read has a digest of neither state.
struct open_file {
    plat_handle handle;
    bool stamped;
    plat_stamp stamp;
};

// Opens the file at path for hashing ("Open" or "Outside" reported when it cannot be).
static hash_result open_to_hash(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path,
                                open_file* f)
{
    path_in_hand = path;
    to_long_path(path, long_path_buffer);
    bool outside = false;
    f->handle = plat_file_open_read({folder, name, long_path_buffer}, top, &outside);
    if (f->handle == invalid_handle) {
        // Nothing outside the tree given is read as part of it.
        if (outside)
            return report("Outside", hash_outside, nullptr, &tally.outside);
        return report("Open", hash_failed, plat_last_error_text(), &tally.not_opened);
    }
    if (!plat_no_writer(f->handle)) {
        const char* why = plat_last_error_text();
        plat_file_close(f->handle);
        return report("Open", hash_failed, why, &tally.not_opened);  // in use, as a writer's share mode makes it on Windows
    }
    f->stamp = {};
    f->stamped = plat_file_stamp(f->handle, &f->stamp);
    return hash_done;
}

// True when the file's stamp (size, last-write and change time) moved since it
// was opened, it gave another number of bytes than its size, or a writer
// holds it now.
static bool changed_while_read(const open_file& f, uint64_t bytes_read)
{
    plat_stamp now = {};
    return (f.stamped && (!plat_file_stamp(f.handle, &now) || !plat_same_stamp(f.stamp, now) ||
                          bytes_read != f.stamp.size)) ||
           !plat_no_writer(f.handle);
}

// Destroys the file's hash objects and closes the file.
static void release_file(plat_handle file, unsigned wanted)
{
    for (algorithm a : digest_order)
        if ((wanted & (1u << a)) && !plat_crypt_destroy_hash(lanes[a].hash_handle))
            fatal_message(3, "CryptDestroyHash\n");
    plat_file_close(file);
}

// Reads the open file block by block into the read buffer, each block hashed
// by the lanes (or here, when short), into out's digests; closes the file.
// The batches must be empty.
static hash_result hash_blocks(open_file* f, const pchar* name, unsigned wanted, batch_entry* out)
{
    plat_handle file = f->handle;
    uint64_t bytes_read = 0;
    for (algorithm a : digest_order) {
        if ((wanted & (1u << a)) &&
            !plat_crypt_create_hash(lanes[a].provider, algorithms[a].alg_id, &lanes[a].hash_handle))
            provider_failed("CryptCreateHash\n");
    }
    if (wanted & (1u << alg_sfv))
        lanes[alg_sfv].crc_state = 0xFFFFFFFFu;

    progress_begin(name, file);
    for (;;) {
        if (plat_interrupted()) {
            progress_end();
            interrupted_stop();  // no line is written for a file cut short
        }
        uint32_t got = 0;
        if (!plat_file_read(file, read_buffer, static_cast<uint32_t>(settings.opt_bufsize), &got)) {
            const char* why = plat_last_error_text();
            progress_end();
            release_file(file, wanted);
            return report("Read", hash_failed, why, &tally.not_read);
        }
        if (got == 0)
            break;
        total_bytes += got;
        bytes_read += got;
        block_length = got;
        if (got < inline_block_limit) {
            // The lanes are idle: hashing here, in their order, shares nothing.
            for (algorithm a : handoff_order)
                if ((wanted & (1u << a)) && hash_block(&lanes[a]))
                    fatal_message(3, "CryptHashData\n");
            progress_advance(got);
            continue;
        }
        wake_lanes(job_block, wanted);
        // While the lanes hash: the disk reads the next blocks meanwhile.
        plat_file_read_ahead(file, got);
        progress_advance(got);
        wait_lanes(wanted);
    }
    progress_end();
    if (changed_while_read(*f, bytes_read)) {
        release_file(file, wanted);
        return report("Changed", hash_failed, nullptr, &tally.changed);
    }

    for (algorithm a : digest_order) {
        if (!(wanted & (1u << a)))
            continue;
        uint32_t size = algorithms[a].digest_size;
        if (!plat_crypt_get_hash(lanes[a].hash_handle, out->digests[a], &size))
            fatal_message(3, "CryptGetHashParam\n");
        if (size != algorithms[a].digest_size)
            fatal_message(3, algorithms[a].size_message);
    }
    if (wanted & (1u << alg_sfv))
        out->crc = ~lanes[alg_sfv].crc_state;
    release_file(file, wanted);
    tally.hashed++;
    return hash_done;
}

// Reads the whole open file into the batch being filled, behind the files
// there, whose room it fits with a byte to spare (a file grown meanwhile shows
// as more bytes than its size); closes the file.
static hash_result read_into_batch(open_file* f, const pchar* name, size_t name_length, unsigned wanted,
                                   void* owner)
{
    if (plat_interrupted()) {
        plat_file_close(f->handle);
        hash_settle();  // the files before it get their lines
        interrupted_stop();
    }
    batch* b = filling;
    if (b->count == 0)
        b->buffer = filling_buffer();
    uint32_t room = static_cast<uint32_t>(settings.opt_bufsize) - b->bytes;
    uint32_t bytes_read = 0;
    while (bytes_read < room) {
        uint32_t got = 0;
        if (!plat_file_read(f->handle, b->buffer + b->bytes + bytes_read, room - bytes_read, &got)) {
            const char* why = plat_last_error_text();
            plat_file_close(f->handle);
            return report("Read", hash_failed, why, &tally.not_read);
        }
        if (got == 0)
            break;
        bytes_read += got;
    }
    total_bytes += bytes_read;
    bool changed = changed_while_read(*f, bytes_read);
    plat_file_close(f->handle);
    if (changed)
        return report("Changed", hash_failed, nullptr, &tally.changed);
    batch_entry* e = &b->entries[b->count++];
    e->offset = b->bytes;
    e->length = bytes_read;
    e->wanted = wanted;
    e->owner = owner;
    memcpy(e->name_copy, name, (name_length + 1) * sizeof(pchar));
    e->name = e->name_copy;
    b->bytes += bytes_read;
    b->wanted |= wanted;
    tally.hashed++;
    // Enough to keep the lanes busy while the walk reads the next files.
    if (b->bytes >= handoff_bytes)
        hand_off();
    return hash_done;
}

hash_result hash_queue(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, unsigned wanted,
                       void* owner)
{
    open_file f;
    hash_result opened = open_to_hash(folder, top, name, path, &f);
    if (opened != hash_done)
        return opened;
    acquire_providers(wanted);
    size_t name_length = wstr_length(name);
    uint32_t bufsize = static_cast<uint32_t>(settings.opt_bufsize);
    if (f.stamped && f.stamp.size < bufsize && name_length < batch_name_units) {
        if (f.stamp.size >= bufsize - filling->bytes || filling->count == batch_capacity)
            hand_off();
        return read_into_batch(&f, name, name_length, wanted, owner);
    }
    hash_settle();
    static batch_entry alone;
    alone.offset = 0;
    alone.length = 0;
    alone.wanted = wanted;
    alone.owner = owner;
    alone.name = name;
    hash_result hashed = hash_blocks(&f, name, wanted, &alone);
    if (hashed == hash_done)
        sink(&alone, 1);
    return hashed;
}

hash_result hash_file(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, uint32_t* crc_out,
                      uint8_t* md5_out, uint8_t* sha1_out, uint8_t* sha256_out, uint8_t* sha512_out)
{
    uint8_t* outs[alg_count] = {nullptr, md5_out, sha1_out, sha256_out, sha512_out};
    unsigned wanted = crc_out ? 1u << alg_sfv : 0;
    for (algorithm a : digest_order)
        if (outs[a])
            wanted |= 1u << a;
    hash_settle();
    open_file f;
    hash_result opened = open_to_hash(folder, top, name, path, &f);
    if (opened != hash_done)
        return opened;
    acquire_providers(wanted);
    static batch_entry alone;
    hash_result hashed = hash_blocks(&f, name, wanted, &alone);
    if (hashed != hash_done)
        return hashed;
    for (algorithm a : digest_order)
        if (outs[a])
            memcpy(outs[a], alone.digests[a], algorithms[a].digest_size);
    if (crc_out)
        *crc_out = alone.crc;
    return hash_done;
}
