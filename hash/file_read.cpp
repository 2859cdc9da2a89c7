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

// Destroys the file's hash objects and closes it.
static void release_file(plat_handle file, unsigned wanted)
{
    end_file(wanted);
    plat_file_close(file);
}

// A slow file gets a status line (progress.h), gone before this returns; an
// interrupt between blocks ends the run, nothing being queued.
file_fault hash_blocks(open_file* f, const pchar* name, unsigned wanted, batch_entry* out)
{
    plat_handle file = f->handle;
    uint64_t bytes_read = 0;
    begin_file(wanted);
    progress_begin(name, file);
    for (;;) {
        if (plat_interrupted()) {
            progress_end();
            interrupted_stop();  // no line is written for a file cut short
        }
        uint32_t got = 0;
        if (!plat_file_read(file, read_buffer, static_cast<uint32_t>(settings.opt_bufsize), &got)) {
            f->why = plat_last_error_text();
            progress_end();
            release_file(file, wanted);
            return fault_read;
        }
        if (got == 0)
            break;
        total_bytes += got;
        bytes_read += got;
        if (got < inline_block_limit) {
            hash_here(read_buffer, got, wanted);
            progress_advance(got);
            continue;
        }
        wake_for_block(read_buffer, got, wanted);
        // While the lanes hash: the disk reads the next blocks meanwhile.
        plat_file_read_ahead(file, got);
        progress_advance(got);
        wait_lanes(wanted);
    }
    progress_end();
    if (changed_while_read(*f, bytes_read)) {
        release_file(file, wanted);
        return fault_changed;
    }
    finish_file(wanted, out);
    release_file(file, wanted);
    tally.hashed++;
    return fault_none;
}
