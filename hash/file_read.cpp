// A file to hash: its open and stamps, and its reading, whole into a batch or block by block to the lanes.
#include "base.h"
#include "hash_internal.h"
#include "progress.h"
#include "settings.h"
#include "support.h"
#include "tally.h"

uint8_t* read_buffer = nullptr;
uint64_t total_bytes = 0;

file_fault open_to_hash(plat_dir* folder, plat_dir* top, const pchar* name, const pchar* path, open_file* f)
{
    to_long_path(path, long_path_buffer);
    bool outside = false;
    f->why = nullptr;
    f->handle = plat_file_open_read({folder, name, long_path_buffer}, top, &outside);
    if (f->handle == invalid_handle) {
        // Nothing outside the tree given is read as part of it.
        if (outside)
            return fault_outside;
        f->why = plat_last_error_text();
        return fault_open;
    }
    if (!plat_no_writer(f->handle)) {
        // In use, as a writer's share mode makes it on Windows.
        f->why = plat_last_error_text();
        plat_file_close(f->handle);
        return fault_open;
    }
    f->stamp = {};
    f->stamped = plat_file_stamp(f->handle, &f->stamp);
    return fault_none;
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

// Reads to the room's end or the file's: a file grown meanwhile fills the spare byte and shows as changed.
file_fault read_whole(open_file* f, uint8_t* into, uint32_t room, uint32_t* length)
{
    uint32_t bytes_read = 0;
    while (bytes_read < room) {
        uint32_t got = 0;
        if (!plat_file_read(f->handle, into + bytes_read, room - bytes_read, &got)) {
            f->why = plat_last_error_text();
            plat_file_close(f->handle);
            return fault_read;
        }
        if (got == 0)
            break;
        bytes_read += got;
    }
    total_bytes += bytes_read;
    bool changed = changed_while_read(*f, bytes_read);
    plat_file_close(f->handle);
    if (changed)
        return fault_changed;
    *length = bytes_read;
    tally.hashed++;
    return fault_none;
}

// Destroys the file's hash objects and closes it; a failure to destroy them
// is the reader's to report unless one came before it.
static void release_file(block_reader* r, plat_handle file, unsigned wanted)
{
    const char* failure = end_file(r->lanes, wanted);
    if (failure && !r->failure)
        r->failure = failure;
    plat_file_close(file);
}

// Ends the reading of a file whose provider call failed: the main thread ends
// the run, a worker hands it back.
static file_fault provider_fault(block_reader* r, plat_handle file, unsigned wanted, const char* failure)
{
    if (r->on_main)
        progress_end();
    r->failure = failure;
    release_file(r, file, wanted);
    if (r->on_main)
        provider_failed(failure);
    return fault_provider;
}

// A slow file read on the main thread gets a status line (progress.h), gone
// before this returns; an interrupt between blocks ends the run there, nothing
// being queued, and a worker hands it back.
file_fault hash_blocks(open_file* f, const pchar* name, unsigned wanted, batch_entry* out, block_reader* r)
{
    plat_handle file = f->handle;
    r->bytes_read = 0;
    r->failure = nullptr;
    if (const char* failure = begin_file(r->lanes, wanted))
        return provider_fault(r, file, wanted, failure);
    if (r->on_main)
        progress_begin(name, f->stamped ? f->stamp.size : 0);
    for (;;) {
        if (plat_interrupted()) {
            if (!r->on_main) {
                release_file(r, file, wanted);
                return fault_stopped;
            }
            progress_end();
            interrupted_stop();  // no line is written for a file cut short
        }
        uint32_t got = 0;
        if (!plat_file_read(file, r->buffer, r->block, &got)) {
            f->why = plat_last_error_text();
            if (r->on_main)
                progress_end();
            release_file(r, file, wanted);
            return fault_read;
        }
        if (got == 0)
            break;
        r->bytes_read += got;
        const char* failure = nullptr;
        if (got < inline_block_limit) {
            failure = hash_here(r->lanes, r->buffer, got, wanted);
        } else {
            wake_for_block(r->lanes, r->buffer, got, wanted);
            // While the lanes hash: the disk reads the next blocks meanwhile.
            plat_file_read_ahead(file, got);
            failure = wait_lanes(r->lanes, wanted);
        }
        if (failure)
            return provider_fault(r, file, wanted, failure);
        if (r->on_main)
            progress_advance(got);
        else
            r->done->store(r->bytes_read, std::memory_order_relaxed);
    }
    if (r->on_main)
        progress_end();
    if (changed_while_read(*f, r->bytes_read)) {
        release_file(r, file, wanted);
        return fault_changed;
    }
    const char* failure = finish_file(r->lanes, wanted, out);
    if (failure)
        return provider_fault(r, file, wanted, failure);
    release_file(r, file, wanted);
    if (r->failure && r->on_main)
        provider_failed(r->failure);
    return r->failure ? fault_provider : fault_none;
}
