// The files that one folder's digest files list, by name: for each, the
// digest every digest file gives it. Kept per level of the walk and reused.
#pragma once
#include <cstddef>
#include <cstdint>
#include "algorithms.h"
#include "digest_lines.h"
#include "platform.h"

// Kept small: a hostile digest file may list millions of names. Its digests
// are held apart, per algorithm (listed_hex).
struct listed_file {
    const char* name;              // UTF-8, in the digest file's text
    uint32_t name_length;
    uint8_t conflicting;           // bit 1 << algorithm: listed twice with different digests
    bool seen;                     // met in the folder's listing
};

struct listed_folder {
    char* text[alg_count];         // each digest file's whole text; names and digests point into it
    size_t text_capacity[alg_count];
    listed_file* files;            // in the order first listed
    const char** hex[alg_count];   // beside files, once that algorithm lists any: null where it lists none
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
// name and digest must stay where they are until listed_clear. Never fails
// for the lines of a text listed_read_text reserved room for.
void listed_add(listed_folder* f, algorithm a, const digest_line& line);
// Returns the listed file of that UTF-8 name, or null. Names match as the
// file system compares them (plat_same_name).
listed_file* listed_find(listed_folder* f, const char* name, size_t length);
// The hex digits algorithm a's digest file gives the listed file; null where it lists none.
const char* listed_hex(const listed_folder* f, const listed_file* file, algorithm a);
// No digest line is longer: 128 hex digits, a separator, a name of 255
// characters (765 bytes of UTF-8) with every byte escaped, a line end.
const size_t longest_line = 4096;

// A folder's digest files hold at most this many lines together (16.8
// million): more are too big to hold, as the reader keeps each line apart too.
const size_t most_lines = size_t(1) << 24;

enum text_read {
    text_whole,       // the text is in the buffer
    text_unreadable,  // a read failed
    text_too_big      // the text, or the table of its lines, cannot be held
};

// Reads the open file's whole text into algorithm a's text buffer (as large
// as the file, when it does not grow meanwhile) and gives its length. A line
// longer than longest_line is never held: it stands in the text as one 0
// byte, which reads as no digest line. Reserves the table for every line of
// the text.
text_read listed_read_text(listed_folder* f, algorithm a, plat_handle file, size_t* length);
