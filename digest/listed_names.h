// The table of listed names: the files that one folder's digest files list,
// by name, and for each the digest every digest file gives it. Kept per
// level of the walk and reused.
#pragma once
#include <cstddef>
#include <cstdint>
#include "algorithms.h"
#include "digest_line.h"
#include "digest_text.h"
#include "platform.h"

// One name the folder's digest files list. Kept to 8 bytes: a hostile
// digest file may list millions of names. Its name is an offset into the
// text it was read from (listed_name), its digests are held apart, per
// algorithm (listed_hex).
struct listed_file {
    uint32_t name;                 // UTF-8, at this offset in text[name_text]
    uint32_t name_length : 22;     // at most longest_name
    uint32_t name_text : 3;        // the algorithm whose digest file's text holds the name
    uint32_t conflicting : 5;      // bit 1 << algorithm: listed twice with different digests
    uint32_t seen : 1;             // met in the folder's listing
    uint32_t undecided : 1;        // named only by lines that name another entry as well: no digest of its own
};

// No listed name is longer (4 MiB, past any file name); a line giving a longer one is no digest line.
const size_t longest_name = (size_t(1) << 22) - 1;

// What one folder's digest files list, by name, with the texts they were read from.
struct listed_folder {
    digest_text text[alg_count];   // each digest file's whole text; names and digests are offsets into it
    listed_file* files;            // in the order first listed
    uint32_t* hex[alg_count];      // beside files, once that algorithm lists any: offset + 1 into its text, 0 where it lists none
    size_t count;
    size_t capacity;
    uint32_t* slots;               // index + 1 into files, 0 for a free slot
    size_t slot_count;             // a power of two, more than count * 3 / 2
    uint8_t present;               // bit 1 << algorithm: that digest file was read
};

// Forgets every listed file and digest file read, keeping the buffers for the next folder.
void listed_clear(listed_folder* f);
// Releases every buffer.
void listed_release(listed_folder* f);
// Records the line's digest for the algorithm under its name; the line's
// name (at most longest_name bytes) and digest must lie in text[a], which
// stays as it is until listed_clear. Never fails for lines
// listed_reserve made room for.
void listed_add(listed_folder* f, algorithm a, const digest_line& line);
// Records a name that a line names without deciding which of two entries it
// means: listed (never new, never missing) but undecided, with no digest,
// until a line of its own gives it one. Nothing when it is listed already.
void listed_add_undecided(listed_folder* f, algorithm a, const char* name, size_t length);
// Returns the listed file of that UTF-8 name, or null. Names match as the
// file system compares them (plat_same_name).
listed_file* listed_find(listed_folder* f, const char* name, size_t length);
// The hex digits algorithm a's digest file gives the listed file; null where it lists none.
const char* listed_hex(const listed_folder* f, const listed_file* file, algorithm a);
// The listed file's name (UTF-8, file->name_length bytes, not terminated).
const char* listed_name(const listed_folder* f, const listed_file* file);
// A folder's digest files hold at most this many lines together (16.8
// million): more are too big to hold.
const size_t most_lines = size_t(1) << 24;

// Makes room for lines more files beside those listed; false when the
// tables cannot grow so far (nothing changes then), or past most_lines.
bool listed_reserve(listed_folder* f, size_t lines);
