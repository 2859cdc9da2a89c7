// The POSIX path preparation: no long-path form, a bounded copy.
#include <cstring>
#include "base.h"
#include "platform.h"

pchar* long_path_buffer = nullptr;

// POSIX has no long-path form: the path is used as it is, bounded. Copied
// with the C library's string calls: this runs several times per folder.
void to_long_path(const pchar* source, pchar* dest)
{
    size_t n = strnlen(source, string_bound);
    memcpy(dest, source, n);
    dest[n] = 0;
}
