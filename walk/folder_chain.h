// The chain of folders from the top folder down to the folder in hand: one
// level per folder on the heap (so no depth exhausts the stack), one shared
// path buffer, and loop detection by folder identity. Both programs walk
// their trees with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform.h"

struct folder_level {
    plat_dir* dir;
    size_t length;           // the folder's path is the first length units of the path buffer
    const pchar* name;       // what its digest files are named after; may lie in the path buffer
    size_t name_length;
    plat_time write_time;    // its own, read through its listing when it was opened
    bool has_time;           // write_time could be read
    plat_id id;
    bool has_id;
    bool changed;            // this run created a file in it: its time is put back
    uint64_t entries;        // entries its listing has given, "." and ".." included
    uint32_t files;          // files the walk has queued from it
    uint64_t waited_before;  // plat_reads_waited() at its first file
};

// Why chain_enter passed a subfolder over.
enum passed_why { passed_too_long, passed_loop, passed_outside, passed_link_inside };

struct folder_chain {
    pchar* path;             // the folder in hand's path, then an entry's name behind it
    folder_level* levels;    // levels[depth - 1] is the folder in hand
    size_t depth;
    size_t capacity;
    size_t read_ahead_depth; // the level whose files are read ahead (plat_read_ahead_start); 0: none
    size_t noted_from;       // notes on standard error name a path from this unit on (0: whole)
    uint32_t recent_files;   // files queued since recent_waited_before was taken, in any folder
    uint64_t recent_waited_before;
    bool cold;               // a quarter of the reads of the last recent files waited for the disk
    passed_why passed;       // after enter_passed: why
};

enum enter_result {
    enter_walked,      // the subfolder is the new deepest level
    enter_not_listed,  // its listing cannot be opened; its path is in the path buffer
    enter_passed       // a loop, a link leading out of the top folder's tree, a link to a folder
                       // inside it or a path beyond the bound: chain_say_passed says which
};

// Allocates the path buffer, copies folder_path into it and opens its listing
// as the first level, its digest files named after folder_name; false when the
// folder cannot be listed (the chain is empty). Release with chain_release.
bool chain_open_top(folder_chain* c, const pchar* folder_path, const pchar* folder_name);
// Gives the deepest level's next entry, "." and ".." passed over; false when
// its listing has ended (or failed midway).
bool chain_next_entry(folder_chain* c, plat_entry* entry);
// The entry in hand, a file of the deepest level, is about to be queued: once
// two of the reads since the level's first file, and a quarter of its files
// queued so far, had to wait for the disk (plat_reads_waited), or at its first
// file when a quarter of the reads of the files queued last did (a cold tree),
// the files listed after it are read ahead (plat_read_ahead_start) until the
// level is left. True while the level's first files are to be asked of the
// page cache at their open (hash_queue's ask_cache): their reads come later.
bool chain_read_ahead(folder_chain* c);
// Composes the subfolder entry's path after the deepest level's and opens its
// listing, following a link only when the open itself meets one; pushes it
// when it leads to no folder already on the chain and was reached through no
// link that the listing shows too: a folder inside the tree is walked under
// its own name alone.
enter_result chain_enter(folder_chain* c, const plat_entry& entry);
// Says why chain_enter just passed the entry over: "Loop <path>", "Outside
// <path>", "Skipped <name>", or for a link to a folder of the tree a note on
// standard error. Kept apart, so that a caller can first hand over what must
// come before it.
void chain_say_passed(const folder_chain* c, const plat_entry& entry);
// Closes the deepest level's listing and takes it off the chain; returns it,
// valid until the next chain_enter. The path buffer still holds its path.
const folder_level* chain_leave(folder_chain* c);
// A level taken off the chain with its listing still open, so that the walk
// can finish it after it has moved on; its path and name are its own copies.
struct detached_level {
    folder_level level;  // level.name points into path, behind the room for a digest file's name
    pchar* path;         // its path, then room for a digest file's name
};
// Takes the deepest level off the chain into d with its listing left open
// (reading it ahead stops). Release it with detached_release.
void chain_detach(folder_chain* c, detached_level* d);
// Closes a detached level's listing and frees its copies.
void detached_release(detached_level* d);
// Sets the level back to the write time it had when opened, when this run
// changed it, through its own listing, never by its name; "FAILED TO SET
// FILETIME <path>" when that fails. path holds its path (and may hold more
// behind it, kept); the listing stays open.
void level_restore_time(pchar* path, const folder_level& level);
// Closes every listing still open and releases the levels and the path buffer.
void chain_release(folder_chain* c);
// Puts "<first folder_length units><separator><name>" into the path buffer;
// false (buffer unchanged) when it would pass the string bound.
bool chain_compose(folder_chain* c, size_t folder_length, const pchar* name);
// True for the names "." and "..".
bool is_dot_name(const pchar* name);
// True when the name holds a CR or LF, which no digest line can carry.
bool breaks_line(const pchar* name);
