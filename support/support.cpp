#include "support.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

pchar* long_path_buffer = nullptr;

void* mem_try_alloc(size_t size)
{
    // Requests of 2 GiB or more are refused on every build, as a 32-bit
    // process would never obtain them (a negative -bufsize asks for one).
    return size >= 0x80000000u ? nullptr : malloc(size ? size : 1);
}

void* mem_alloc(size_t size)
{
    void* block = mem_try_alloc(size);
    if (!block) {
        printf("Out of memory %zu\n", size);
        fatal_stop(1);
    }
    return block;
}

void mem_free(void* block)
{
    free(block);
}

void* mem_grow(void* block, size_t used, size_t new_size)
{
    void* grown = mem_alloc(new_size);
    if (used)
        memcpy(grown, block, used);
    mem_free(block);
    return grown;
}

void wstr_copy(pchar* dest, const pchar* source)
{
    size_t n = 0;
    while (n < string_bound && source[n]) {
        dest[n] = source[n];
        n++;
    }
    dest[n] = 0;
}

void wstr_append(pchar* dest, const pchar* source)
{
    size_t length = 0;
    while (length < string_bound && dest[length])
        length++;
    if (length == string_bound) {
        dest[string_bound] = 0;
        return;
    }
    size_t n = 0;
    while (length + n < string_bound && source[n]) {
        dest[length + n] = source[n];
        n++;
    }
    dest[length + n] = 0;
}

size_t wstr_length(const pchar* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

static void (*stop_restore)() = nullptr;

void set_stop_restore(void (*restore)())
{
    stop_restore = restore;
}

// Once only: a stop met inside the restore itself ends without it.
static void run_stop_restore()
{
    void (*restore)() = stop_restore;
    stop_restore = nullptr;
    if (restore)
        restore();
}

void fatal_stop(int code)
{
    run_stop_restore();
    plat_exit(code);
}

void fatal_message(int code, const char* message)
{
    fputs(message, stdout);
    fatal_stop(code);
}

void interrupted_stop()
{
    run_stop_restore();
    fputs("Interrupted\n", stdout);
    plat_exit_interrupted();
}

// Control characters become '?'; every other byte stays as it is.
static char printable(unsigned char c)
{
    return (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
}

const char* printable_name(const pchar* name)
{
    static char* buffer = nullptr;
    static size_t capacity = 0;
    size_t length = 0;
    const char* text = plat_utf8(name, &length);
    if (length + 1 > capacity) {
        mem_free(buffer);
        capacity = length + 256;
        buffer = static_cast<char*>(mem_alloc(capacity));
    }
    for (size_t i = 0; i < length; i++)
        buffer[i] = printable(static_cast<unsigned char>(text[i]));
    buffer[length] = 0;
    return buffer;
}

void put_printable(const char* text, size_t length)
{
    // Runs of printable bytes go out whole: most names hold no control character.
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        char c = printable(static_cast<unsigned char>(text[i]));
        if (c != text[i]) {
            fwrite(text + start, 1, i - start, stdout);
            putc(c, stdout);
            start = i + 1;
        }
    }
    fwrite(text + start, 1, length - start, stdout);
}
