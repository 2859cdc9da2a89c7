// The folder walk: digest files for every folder with files, folder times put back.
#pragma once
#include "platform.h"

enum walk_end {
    walk_complete,     // every file found was hashed or passed over by rule
    walk_incomplete,   // part of the tree got no digest lines: a file could not be opened or read
                       // ("Open", "Read"), a digest file could not be created ("Create") or a
                       // subfolder could not be listed ("Skipped"), or with -update a digest
                       // file passed over ("Skipped") lacks the line of a file of its folder
    walk_not_listed,   // the top folder cannot be listed: "Open <path>" printed, nothing written
    walk_busy          // another run writes in the top folder: said on standard error, nothing written
};

// Walks the folder at folder_path (and, with recursion on, everything below
// it), writing the digest files named after folder_name (no digest files of
// its own when folder_name is empty) and restoring, where it created a file,
// the last-write time of every folder it lists, the folder itself last.
// Subfolders that cannot be listed are reported and passed over; a digest
// file this run created and wrote no line into is removed again; fatal
// failures end the process, after closing the digest files of every folder
// of the walk in hand and putting their times back (the stop's restore,
// registered for the walk's length).
walk_end walk_tree(const pchar* folder_path, const pchar* folder_name);
// Returns the name's extension from its last '.', or an empty string.
const pchar* find_extension(const pchar* name);
// True when extension is exactly one of the five digest extensions.
bool is_digest_extension(const pchar* extension);
