// -update: a digest file that already holds content is read, and the files of
// its folder that it does not list get their lines at its end, in its own form.
#pragma once
#include "algorithms.h"
#include "digest_files.h"
#include "folder_chain.h"
#include "listed_files.h"
#include "platform.h"

// Where the next line of a digest file opened for -update goes.
struct digest_tail {
    line_form form;          // the file's own form and line ends
    const char* owed_end;    // written before the first added line: the line end its last line lacks, or ""
    text_encoding encoding;  // the file's own: added lines are written in UTF-16 too when it is
};

// Opens the algorithm's digest file of the deepest folder for -update into
// *file. A missing or empty one is created as without -update (digest_created, digest_opened,
// or digest_not_created with its path in the path buffer, or
// digest_beyond_bound). One that holds content has every line read, the names
// it lists recorded in listed, and is opened for adding lines, with its form
// in *tail (digest_updating); when a line cannot be read, or the file cannot
// be opened for adding or read, it is left alone and reported ("Skipped %s"):
// digest_kept, *file invalid_handle, and *lines_known tells whether the
// names it lists were read into listed all the same (a file that holds a bad
// line, or may be read but not added to), so the walk knows which files
// miss their line there.
digest_open open_digest_update(folder_chain* c, algorithm a, listed_folder* listed, digest_tail* tail,
                               plat_handle* file, bool* lines_known);
// Writes the line of one file into a digest file opened for -update: the
// owed line end first (one write), then the line in the file's form and
// encoding (one write).
void write_tail_line(plat_handle file, digest_tail* tail, algorithm a, const uint8_t* digest, const char* name,
                     size_t name_length);
