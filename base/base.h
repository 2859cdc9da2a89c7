// The floor below the platform: memory that never runs out in silence, the
// fatal stop, bounded strings of either unit and UTF-8 text for terminals.
// It includes nothing of the project, so the backends may build on it.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- memory

// Returns a block of at least size bytes; on failure (or a request of 2^31
// bytes or more) prints "Out of memory %zu" and ends the process with code 1.
void* mem_alloc(size_t size);
// Returns a block of at least size bytes, or null when it cannot be had (or
// for a request of 2^31 bytes or more): for what a run may do without.
void* mem_try_alloc(size_t size);
// Releases a block from mem_alloc or mem_try_alloc; null is ignored.
void mem_free(void* block);
// Returns a block of new_size bytes holding the first used bytes of block,
// which it releases; ends the process like mem_alloc when out of memory.
void* mem_grow(void* block, size_t used, size_t new_size);

// ---- the fatal stop

// Registers what every stop runs once, on the main thread, before the process
// ends: putting back the folder times the run has changed so far, with the
// context given (the walk in hand). Null: nothing.
void set_stop_restore(void (*restore)(void* context), void* context);
// Runs the registered restore, once: a stop met inside the restore itself
// ends without it.
void run_stop_restore();
// Registers what every stop prints last, once, before the process ends: the
// run's summary line. Null: nothing.
void set_stop_summary(void (*summary)());
// Runs the registered summary, once.
void run_stop_summary();
// Registers how a stop ends the process (the platform's own end, which writes
// out what it holds); until one is, standard output is written out and the
// process ends by the standard library.
void set_stop_end(void (*end)(int code));
// Runs the stop's restore, writes out standard output and ends the process at
// once with code.
[[noreturn]] void fatal_stop(int code);
// Prints message, then ends the process like fatal_stop.
[[noreturn]] void fatal_message(int code, const char* message);

// ---- bounded strings (paths and names in the platform's units)

// Every bounded string holds at most this many units plus its terminator.
const size_t string_bound = 32767;
const size_t string_units = string_bound + 1;

// Copies source into dest, cut to 32767 units, always terminated.
void wstr_copy(char* dest, const char* source);
void wstr_copy(wchar_t* dest, const wchar_t* source);
// Appends source to dest; the result is cut to 32767 units, always terminated.
void wstr_append(char* dest, const char* source);
void wstr_append(wchar_t* dest, const wchar_t* source);
// Returns the number of units before the terminator.
size_t wstr_length(const char* s);
size_t wstr_length(const wchar_t* s);

// ---- UTF-8 text for terminals

// Copies length bytes of UTF-8 text into a printable form (each control
// character as '?': C0, DEL and C1, also a byte 0x80-0x9F outside well-formed
// UTF-8; every other byte as it is); the result stays valid until the next call.
const char* printable_text(const char* text, size_t length);
// Writes length bytes of UTF-8 text to standard output in the same printable
// form, so a name never splits a line or reaches the terminal as a control.
void put_printable(const char* text, size_t length);
// Length of the longest start of UTF-8 text that ends on a whole character: a
// sequence cut short at the end is left for the next piece of text.
size_t utf8_whole_length(const char* text, size_t length);
// Cells a terminal or console gives the UTF-8 character of bytes bytes at p:
// 0 for combining marks and zero-width characters, 2 for wide East Asian
// characters and emoji, else 1 (also for a byte that starts no character).
uint32_t utf8_cells(const char* p, size_t bytes);
