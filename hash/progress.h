// The status line of a file hashed block by block that has taken over a second.
// It shows the file's name, share done, bytes done of its size and current
// speed, on standard error and only when that is a terminal. It exists only
// while the file is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform.h"

// Widest line progress_format writes; wider terminals get this width.
const uint32_t progress_max_columns = 1000;
// Bytes progress_format may write, its terminator included.
const size_t progress_line_bytes = 4 * progress_max_columns + 64;

// Starts following a file being read (name as listed, size when opened); does
// nothing when standard error is not a terminal.
void progress_begin(const pchar* name, uint64_t size);
// Counts one block of the followed file; once it has taken a second, reads the
// clock at most once per call and redraws the line at most five times a second.
void progress_advance(uint32_t bytes);
// Erases the line if it is shown and stops following; call before anything
// else is printed while a file is followed.
void progress_end();

// Writes the status line for a UTF-8 name into out (progress_line_bytes) and
// returns its length in bytes; *cells gets the columns it covers, always
// fewer than columns. A name too long is cut and ends in "...".
size_t progress_format(char* out, const char* name, uint64_t done, uint64_t size, uint64_t bytes_per_second,
                       uint32_t columns, uint32_t* cells);
