// The check of one tree: every folder's digest files read, every file they
// list hashed once and compared, every file they do not list reported.
#pragma once
#include <cstdint>
#include "platform.h"

struct check_counts {
    uint64_t ok;
    uint64_t failed;    // files that differ or cannot be read
    uint64_t missing;
    uint64_t fresh;     // files no digest file lists ("NEW")
    uint64_t unreadable;  // listed files that could not be opened or read (counted failed too)
    uint64_t incomplete;  // files some of their folder's digest files list and others lack
    uint64_t bad_lines;   // lines of digest files that are no digest lines
    uint64_t unread;      // digest files that could not be read (counted found too)
    uint64_t found;       // digest files with content, read or not
    uint64_t unverified;  // listed entries that are there but never hashed ("Skipped", "Outside")
    uint64_t unlisted;    // folders that could not be listed
};

// Walks the folder at top_path like quillmar (recursion, loops, depth), its
// digest files named after top_name, and prints one line per file checked
// and per problem found, adding to *counts. Writes nothing to the tree.
// False when the top folder cannot be listed: "Open <path>" printed, and why
// on standard error, as quillmar says it.
bool check_tree(const pchar* top_path, const pchar* top_name, check_counts* counts);
