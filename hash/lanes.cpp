#include "lanes.h"
#include <cstdio>
#include <cstring>
#include "crc32.h"
#include "progress.h"
#include "settings.h"
#include "support.h"

lane lanes[alg_count];
uint8_t* read_buffer = nullptr;
uint32_t block_length = 0;
plat_handle quit_event = invalid_handle;
uint64_t total_bytes = 0;
uint32_t inline_block_limit = inline_block_threshold;

// False when the provider failed. A lane only reports it: every stop runs on
// the main thread, which alone may touch the walk's folders.
static bool hash_block(lane* l)
{
    if (l->alg == alg_sfv) {
        l->crc_state = crc32_block(l->crc_state, read_buffer, block_length);
        return true;
    }
    return plat_crypt_hash_data(l->hash_handle, read_buffer, block_length);
}

static uint32_t lane_loop(lane* l)
{
    for (;;) {
        plat_event_wait(l->start_event, plat_infinite);
        plat_event_reset(l->start_event);
        if (plat_event_wait(quit_event, 0))
            return 0;
        l->failed = !hash_block(l);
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
}

// Destroys the file's hash objects and closes the file.
static void release_file(plat_handle file, const bool* wanted)
{
    for (algorithm a : digest_order)
        if (wanted[a] && !plat_crypt_destroy_hash(lanes[a].hash_handle))
            fatal_message(3, "CryptDestroyHash\n");
    plat_file_close(file);
}

hash_result hash_file(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, uint32_t* crc_out,
                      uint8_t* md5_out, uint8_t* sha1_out, uint8_t* sha256_out, uint8_t* sha512_out)
{
    uint8_t* outs[alg_count] = {nullptr, md5_out, sha1_out, sha256_out, sha512_out};
    bool wanted[alg_count] = {crc_out != nullptr, md5_out != nullptr, sha1_out != nullptr,
                              sha256_out != nullptr, sha512_out != nullptr};

    to_long_path(path, long_path_buffer);
    bool outside = false;
    plat_handle file = plat_file_open_read({folder, name, long_path_buffer}, top, &outside);
    if (file == invalid_handle) {
        // Nothing outside the tree given is read as part of it.
        printf("%s %s\n", outside ? "Outside" : "Open", printable_name(long_path_buffer));
        return outside ? hash_outside : hash_failed;
    }
    // What the file was when opened; a file changed while it is read has a
    // digest of neither state.
    plat_stamp at_open = {};
    bool stamped = plat_file_stamp(file, &at_open);
    uint64_t bytes_read = 0;

    for (algorithm a : digest_order) {
        if (!wanted[a])
            continue;
        // A provider context costs milliseconds to acquire on Windows, a hash
        // object next to nothing: each lane keeps its context for the run.
        lane* l = &lanes[a];
        if (!l->has_provider && !plat_crypt_acquire(algorithms[a].provider_type, &l->provider))
            fatal_message(3, "CryptAcquireContextW\n");
        l->has_provider = true;
        if (!plat_crypt_create_hash(l->provider, algorithms[a].alg_id, &l->hash_handle))
            fatal_message(3, "CryptCreateHash\n");
    }
    if (wanted[alg_sfv])
        lanes[alg_sfv].crc_state = 0xFFFFFFFFu;

    progress_begin(name, file);
    for (;;) {
        if (plat_interrupted()) {
            progress_end();
            interrupted_stop();  // no line is written for a file cut short
        }
        uint32_t got = 0;
        if (!plat_file_read(file, read_buffer, static_cast<uint32_t>(settings.opt_bufsize), &got)) {
            progress_end();
            printf("Read %s\n", printable_name(long_path_buffer));
            release_file(file, wanted);
            return hash_failed;
        }
        if (got == 0)
            break;
        total_bytes += got;
        bytes_read += got;
        block_length = got;
        if (got < inline_block_limit) {
            // The lanes are idle: hashing here, in their order, shares nothing.
            for (algorithm a : handoff_order)
                if (wanted[a] && !hash_block(&lanes[a]))
                    fatal_message(3, "CryptHashData\n");
            progress_advance(got);
            continue;
        }
        for (algorithm a : handoff_order) {
            if (wanted[a]) {
                plat_event_reset(lanes[a].done_event);
                plat_event_set(lanes[a].start_event);
            }
        }
        // While the lanes hash: the disk reads the next blocks meanwhile.
        plat_file_read_ahead(file, got);
        progress_advance(got);
        for (algorithm a : handoff_order) {
            if (wanted[a]) {
                plat_event_wait(lanes[a].done_event, plat_infinite);
                if (lanes[a].failed)
                    fatal_message(3, "CryptHashData\n");
            }
        }
    }
    progress_end();
    plat_stamp at_end = {};
    if (stamped && (!plat_file_stamp(file, &at_end) || !plat_same_stamp(at_open, at_end) ||
                    bytes_read != at_open.size)) {
        printf("Changed %s\n", printable_name(long_path_buffer));
        release_file(file, wanted);
        return hash_failed;
    }

    for (algorithm a : digest_order) {
        if (!wanted[a])
            continue;
        uint32_t size = algorithms[a].digest_size;
        if (!plat_crypt_get_hash(lanes[a].hash_handle, outs[a], &size))
            fatal_message(3, "CryptGetHashParam\n");
        if (size != algorithms[a].digest_size)
            fatal_message(3, algorithms[a].size_message);
    }
    if (wanted[alg_sfv])
        *crc_out = ~lanes[alg_sfv].crc_state;
    release_file(file, wanted);
    return hash_done;
}
