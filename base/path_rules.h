// Rules on the resolved paths Windows gives (UTF-16 units), kept free of
// system calls so that the tests of every build reach them.
#pragma once
#include <cstddef>
#include <cstdint>

// The unit as names compare without letter case: the letters of the Latin,
// Greek and Cyrillic blocks (and full-width Latin) in upper case, every other
// unit as it is.
uint16_t fold_unit(uint16_t unit);
// True when path is top or lies below it: whole names ("D:\a\bc" does not lie
// in "D:\a\b"), a trailing '\' of top (a drive root's) ignored, units compared
// through fold_unit.
bool path_lies_in(const uint16_t* path, size_t path_length, const uint16_t* top, size_t top_length);
