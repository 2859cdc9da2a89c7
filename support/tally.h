// What a run did and what it could not do, counted by kind for the summary
// line on standard error; standard output keeps its own lines.
#pragma once
#include <cstdint>

struct run_tally {
    uint64_t hashed;         // files read to the end and hashed
    uint64_t written;        // digest files that got a line this run
    uint64_t not_opened;     // "Open <path>"
    uint64_t not_read;       // "Read <path>"
    uint64_t changed;        // "Changed <path>"
    uint64_t outside;        // "Outside <path>": links out of the tree, not followed
    uint64_t not_created;    // "Create <path>"
    uint64_t not_listed;     // "Skipped <path>" for a subfolder that cannot be listed
    uint64_t passed_over;    // -update: "Skipped <path>" for a digest file with content it may not add to
    uint64_t links;          // links not followed: to a folder of the tree (walked under its own name), or dangling
};

extern run_tally tally;

// Writes the run's summary on standard error, "quillmar: 12 files hashed, 8
// digest files written; 1 not opened, 1 changed": the problems by kind, in a
// fixed order, only those there were.
void print_tally();
