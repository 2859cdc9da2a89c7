// Allocation that never returns empty-handed, and its release.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "base.h"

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
