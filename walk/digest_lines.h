// Reading the lines of digest files, whoever wrote them: quillmar's own
// ("hex name", "name crc"), GNU's ("hex  name", "hex *name", leading blanks
// and the backslash-escaped form), the BSD tag form ("MD5 (name) = hex") and
// OpenSSL's ("MD5(name)= hex"), '#' comments and SFV files with ';' comments.
// CR LF or LF line ends and a UTF-8 byte-order mark at the start are accepted;
// UTF-16 text with its byte-order mark is converted to UTF-8 first. A name
// given as "./name" (md5sum ./*) is the folder's own "name".
#pragma once
#include <cstddef>
#include <cstdint>
#include "algorithms.h"

enum line_kind { line_digest, line_skip, line_bad };

// The second way a line may be read, which the folder settles.
enum second_reading {
    reading_gnu,      // GNU's two-character form: the name without its first character
    reading_bom,      // a .sfv's first line: the name without a byte-order mark before it
    reading_comment   // a .sfv line starting with ';' or '#': a comment
};

struct digest_line {
    const char* name;    // UTF-8, not terminated
    size_t name_length;
    const char* hex;     // 2 * digest_size hex digits (8 for CRC-32), either case
    bool two_forms;      // the line may also be read the second way
    second_reading second = reading_gnu;
    bool escaped = false;  // GNU's escaped form: GNU's own line
    const char* tag = nullptr;  // a tag line's text before '(' ("MD5 ", "SHA2-256"), else null
    size_t tag_length = 0;
    bool openssl = false;  // a tag line ends in ")= hex" (OpenSSL), not ") = hex"
};

enum text_encoding { text_utf8, text_utf16le, text_utf16be };

// Number of hex digits in a digest line of the algorithm.
size_t hex_length(algorithm a);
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
// Parses one line of a digest file of the algorithm; line_skip for blank
// lines and comments, line_bad when it holds no digest and name. The name is
// read in quillmar's one-space form; when a space or '*' follows that space
// ("hex  name", "hex *name") the line may be GNU's too (two_forms,
// reading_gnu). A .sfv line starting with ';' or '#' that holds a name and a
// CRC may be a comment (two_forms, reading_comment). GNU's escaped lines are
// read in GNU's form. first_with_bom: the line is a .sfv's first, a
// byte-order mark still before it. May rewrite the line in place (GNU
// escapes); out points into it. A name that begins with "./" is read
// without it (in a two-form line: in the second reading).
line_kind parse_digest_line(algorithm a, char* line, size_t length, digest_line* out, bool first_with_bom = false);
// Takes a two_forms line's name in its second reading (a comment keeps its name).
void take_two_character_form(digest_line* line);
// True when the hex digits equal the digest (for alg_sfv: the CRC-32 value in
// host order), letter case ignored.
bool hex_matches(algorithm a, const char* hex, const uint8_t* digest);
