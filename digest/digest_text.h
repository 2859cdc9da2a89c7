// A digest file's bytes: its whole text read into memory, its encodings
// (a UTF-8 byte-order mark, UTF-16 with its mark) and the lines it splits into.
#pragma once
#include <cstddef>
#include <cstdint>
#include "platform.h"

// Text in memory with the length it holds and the room it has.
struct digest_text {
    char* bytes;
    size_t length;
    size_t capacity;
};

// How a digest file's text is stored on disk.
enum text_encoding { text_utf8, text_utf16le, text_utf16be };

// No digest line is longer: 128 hex digits, a separator, a name of 255
// characters (765 bytes of UTF-8) with every byte escaped, a line end.
const size_t longest_line = 4096;

enum text_load {
    load_whole,       // the text is in memory
    load_unreadable,  // a read failed
    load_too_big      // the text cannot be held
};

// Makes t hold at least size bytes, keeping its first keep bytes; false
// (t unchanged) when the memory cannot be had.
bool text_reserve(digest_text* t, size_t size, size_t keep);
// Appends length bytes to t, growing it as needed (never fails).
void text_append(digest_text* t, const char* bytes, size_t length);
// Releases t's bytes.
void text_release(digest_text* t);
// Tells whether a line (UTF-8, its line end left out, a copy the test may
// change) reads as a digest line, a blank line or a comment.
typedef bool (*line_test)(char* line, size_t length, void* context);
// Reads the open file's whole text into t (as large as the file, when it does
// not grow meanwhile); a text of 2 GiB or more is too big. A line longer than
// longest_line is never held: it stands in the text as one 0 byte, which
// reads as no digest line. UTF-16 text (choose_encoding, with reads) is
// converted to UTF-8 part by part as it is read, the mark left out, and split
// into lines on its own line ends; *encoding tells what it was. *lines counts
// the lines that hold more than a line end.
text_load load_text(digest_text* t, plat_handle file, line_test reads, void* context, text_encoding* encoding,
                    size_t* lines);
// The encoding of a text that begins with head: UTF-16 LE or BE when the
// byte-order mark of one begins it, unless its first line reads (reads)
// as UTF-8 and not as UTF-16 (a name in UTF-8 may begin with the mark's
// bytes); UTF-8 otherwise. reads may be null: the mark alone decides.
text_encoding choose_encoding(const char* head, size_t length, line_test reads, void* context);
// Length of a UTF-8 byte-order mark at the start of text (3), or 0.
size_t bom_length(const char* text, size_t length);
// The encoding a text's byte-order mark gives: UTF-16 LE (FF FE), UTF-16 BE
// (FE FF), else UTF-8.
text_encoding text_encoding_of(const char* text, size_t length);
// Converts UTF-16 text (without its mark) into UTF-8 at out, which holds at
// least utf8_room(length) bytes; returns the bytes written. A lone surrogate
// DC80-DCFF gives back the byte it stands for (utf8_to_utf16), any other
// lone surrogate its three-byte form; an odd last byte ends the text with a
// line of one 0 byte, which reads as no digest line.
size_t utf16_to_utf8(const char* text, size_t length, bool big_endian, char* out);
// Room utf16_to_utf8 needs for length bytes of UTF-16.
size_t utf8_room(size_t length);
// Converts UTF-8 text into UTF-16 at out, which holds at least 2 * length
// bytes; returns the bytes written. A byte that begins no valid UTF-8
// sequence (a Linux name may hold any) becomes the lone surrogate DC00 + byte.
size_t utf8_to_utf16(const char* text, size_t length, bool big_endian, char* out);
// Gives the next line of text from *position on, without its LF and one CR
// before it, and moves *position past it; false when no text is left.
bool next_line(char* text, size_t length, size_t* position, char** line, size_t* line_length);
