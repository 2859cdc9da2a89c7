// CRC-32 by slicing by 4: the table and the portable engine.
#include "crc32.h"
#include "base.h"

uint32_t* crc_table = nullptr;

void crc32_build_table()
{
    // Four slices of 256 entries; slice 0 is the byte-at-a-time table.
    uint32_t* table = static_cast<uint32_t*>(mem_alloc(1024 * sizeof(uint32_t)));
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    // Entry 256*k + n is entry 256*(k-1) + n moved through one more zero byte, so slice k covers a
    // byte followed by k others.
    for (uint32_t i = 256; i < 1024; i++)
        table[i] = (table[i - 256] >> 8) ^ table[table[i - 256] & 0xFF];
    crc_table = table;
}

uint32_t crc32_update(uint32_t c, const uint8_t* data, uint32_t size)
{
    const uint32_t* t = crc_table;
    // Bytes go one at a time until data is 4-aligned.
    while (size && (reinterpret_cast<uintptr_t>(data) & 3)) {
        c = (c >> 8) ^ t[(c ^ *data++) & 0xFF];
        size--;
    }
    for (uint32_t words = size / 4; words; words--) {
        // Little-endian word, first byte lowest; compilers turn this into one load.
        uint32_t w = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
            static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
        uint32_t x = c ^ w;
        // The word's first byte has three bytes after it, so it takes slice 3; the last byte takes
        // slice 0.
        c = t[768 + (x & 0xFF)] ^ t[512 + ((x >> 8) & 0xFF)] ^ t[256 + ((x >> 16) & 0xFF)] ^ t[x >> 24];
        data += 4;
    }
    // Leaves the 0 to 3 bytes the word loop did not take.
    size &= 3;
    while (size--)
        c = (c >> 8) ^ t[(c ^ *data++) & 0xFF];
    return c;
}
