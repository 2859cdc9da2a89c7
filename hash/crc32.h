// CRC-32 (the reflected 0xEDB88320 polynomial of SFV files): its two engines and the run's choice.
// Slicing by 4 is the portable engine; folding by carry-less multiplication
// serves where the processor has it.
#pragma once
#include <cstdint>

// Four slices of 256 entries, slice k at 256 * k; null until built.
extern uint32_t* crc_table;

// Fills crc_table once; ends the process with code 1 when out of memory.
void crc32_build_table();
// Folds size bytes at data into the running value c and returns it; no start
// value or final complement of its own. Any alignment and length.
uint32_t crc32_update(uint32_t c, const uint8_t* data, uint32_t size);

// True when this processor reports what crc32_fold needs (PCLMULQDQ, SSE2);
// always false on processors other than x86 and x86-64.
bool crc32_fold_supported();
// crc32_update's result by folding 64-byte chunks with carry-less
// multiplication; the unaligned head and the short tail go through
// crc32_update. Only where crc32_fold_supported(); otherwise crc32_update.
uint32_t crc32_fold(uint32_t c, const uint8_t* data, uint32_t size);
// Whether crc32_block folds: crc32_fold_supported() at start-up, moved only by tests.
extern bool crc32_fold_on;
// crc32_update's result by the engine chosen for the run (crc32_fold_on);
// what the CRC lane and the main thread's small blocks call.
uint32_t crc32_block(uint32_t c, const uint8_t* data, uint32_t size);
