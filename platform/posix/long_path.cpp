#include <cstring>
#include "support.h"

// POSIX has no long-path form: the path is used as it is, bounded. Copied
// with the C library's string calls: this runs several times per folder.
void to_long_path(const pchar* source, pchar* dest)
{
    size_t n = strnlen(source, string_bound);
    memcpy(dest, source, n);
    dest[n] = 0;
}
