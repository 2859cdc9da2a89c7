// A file to hash: its open and stamps, and its reading, whole into a batch or block by block to the lanes.
#include <cstring>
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
    f->stamp = {};
    f->stamped = plat_file_stamp(f->handle, &f->stamp);
    return fault_none;
}

// True when the file's stamp (size, last-write and change time) moved since it
// was opened or it gave another number of bytes than its size.
static bool stamp_moved(const open_file& f, uint64_t bytes_read)
{
    plat_stamp now = {};
    return f.stamped &&
           (!plat_file_stamp(f.handle, &now) || !plat_same_stamp(f.stamp, now) || bytes_read != f.stamp.size);
}

// Reads the open file into room bytes at into, *length its size; a file
// grown meanwhile fills the spare byte and shows as changed. A writer that
// holds it after the read makes it in use ("Open"), as at its open; else a
// moved stamp makes it changed. Leaves it open: the caller closes it at once,
// and a writer that comes after the read waits for that close.
static file_fault read_whole(open_file* f, uint8_t* into, uint32_t room, uint32_t* length)
{
    uint32_t bytes_read = 0;
    while (bytes_read < room) {
        uint32_t got = 0;
        if (!plat_file_read(f->handle, into + bytes_read, room - bytes_read, &got)) {
            f->why = plat_last_error_text();
            return fault_read;
        }
        if (got == 0)
            break;
        bytes_read += got;
    }
    *length = bytes_read;
    // In use, as a writer's share mode makes it on Windows.
    if (!plat_no_writer_until_close(f->handle)) {
        f->why = plat_last_error_text();
        return fault_open;
    }
    return stamp_moved(*f, bytes_read) ? fault_changed : fault_none;
}

void read_batch(batch* b, uint8_t* buffer)
{
    b->buffer = buffer;
    b->bytes_read = 0;
    uint64_t waited = plat_reads_waited();
    bool rest_asked = false;
    for (uint32_t i = 0; i < b->count; i++) {
        batch_slot* s = &b->slots[i];
        if (b->entries[i].result == hash_mark)
            continue;
        s->file.why = nullptr;
        s->fault = read_whole(&s->file, buffer + s->offset, s->length, &s->length);
        // Once a read has waited for the disk, the batch's other files are asked for at once: the disk reads them
        // together while this thread reads one after another.
        if (!rest_asked && plat_reads_waited() != waited) {
            rest_asked = true;
            for (uint32_t j = i + 1; j < b->count; j++)
                if (b->entries[j].result != hash_mark)
                    plat_file_will_read(b->slots[j].file.handle);
        }
        plat_file_close(s->file.handle);
        s->file.handle = invalid_handle;
        if (s->fault == fault_none) {
            b->bytes_read += s->length;
            continue;
        }
        // This thread's reason stands only until its next call: the batch keeps a copy.
        const char* why = s->file.why ? s->file.why : "";
        size_t length = 0;
        while (length < batch_reason_bytes - 1 && why[length])
            length++;
        length = utf8_whole_length(why, length);
        memcpy(s->reason, why, length);
        s->reason[length] = 0;
        s->length = 0;
        b->entries[i].wanted = 0;
    }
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
    // In use, as a writer's share mode makes it on Windows. Writers are not
    // kept out while it is read block by block: one that comes makes it changed.
    if (!plat_no_writer(file)) {
        f->why = plat_last_error_text();
        plat_file_close(file);
        return fault_open;
    }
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
    if (stamp_moved(*f, r->bytes_read) || !plat_no_writer(file)) {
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
