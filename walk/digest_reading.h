// Reading one digest file's text into what its folder's digest files list:
// the one reader of digest lines, for quillmar -update and quillmar-check.
#pragma once
#include <cstddef>
#include "algorithms.h"
#include "digest_lines.h"
#include "folder_chain.h"
#include "listed_files.h"

struct text_reading {
    size_t bad_lines;    // lines that are no digest lines
    bool any;            // a digest line was read
    digest_line first;   // the first digest line read, its name settled
};

// Told of each line that is no digest line, by its number (from 1).
typedef void (*bad_line_report)(size_t line_number, void* context);

// Reads every line of the algorithm's digest file of the deepest folder,
// whose UTF-8 text (length bytes) is in listed->text[a], into listed. A line
// that GNU's form and quillmar's read two ways ("hex  name", "hex *name") is
// read as the folder settles it: in a file of such lines alone, the reading
// that names more entries of the folder takes every line, a tie going by the
// file's line ends (CR LF: quillmar's, LF: GNU's); in a file that also holds
// lines of one form only, each line by whether its own two names name
// entries, a tie by its own line end. Other second readings are settled by
// the folder line by line. With both_readings a two-form line records its
// name in both readings (-update adds no line for either). Each line that is
// no digest line goes to report (when not null); with stop_at_bad the first
// one ends the reading (false) before anything is recorded.
bool read_digest_text(folder_chain* c, algorithm a, size_t length, listed_folder* listed, bool stop_at_bad,
                      bool both_readings, bad_line_report report, void* context, text_reading* out);
