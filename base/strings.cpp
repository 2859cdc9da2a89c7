// Bounded strings: copy, append and length, for byte and UTF-16 units alike.
#include "base.h"

template <typename unit>
static void copy_bounded(unit* dest, const unit* source)
{
    size_t n = 0;
    // Needs dest to hold string_units units: a source of 40000 units is cut to its first 32767,
    // with the terminator at dest[32767].
    while (n < string_bound && source[n]) {
        dest[n] = source[n];
        n++;
    }
    dest[n] = 0;
}

template <typename unit>
static void append_bounded(unit* dest, const unit* source)
{
    size_t length = 0;
    while (length < string_bound && dest[length])
        length++;
    // A dest with no terminator in its first 32767 units is terminated at the bound and gets none
    // of source.
    if (length == string_bound) {
        dest[string_bound] = 0;
        return;
    }
    size_t n = 0;
    // Stops at the bound: with dest at 32765 units and source "abcd", only "ab" is appended.
    while (length + n < string_bound && source[n]) {
        dest[length + n] = source[n];
        n++;
    }
    dest[length + n] = 0;
}

template <typename unit>
static size_t length_of(const unit* s)
{
    // Counts with no bound, so s must be terminated.
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

void wstr_copy(char* dest, const char* source)
{
    copy_bounded(dest, source);
}

void wstr_copy(wchar_t* dest, const wchar_t* source)
{
    copy_bounded(dest, source);
}

void wstr_append(char* dest, const char* source)
{
    append_bounded(dest, source);
}

void wstr_append(wchar_t* dest, const wchar_t* source)
{
    append_bounded(dest, source);
}

size_t wstr_length(const char* s)
{
    return length_of(s);
}

size_t wstr_length(const wchar_t* s)
{
    return length_of(s);
}
