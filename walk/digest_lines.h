// Reading the lines of digest files, whoever wrote them: quillmar's own
// ("hex name", "name crc"), GNU's ("hex  name", "hex *name", and the
// backslash-escaped form) and SFV files with ';' comments. CR LF or LF line
// ends and a UTF-8 byte-order mark at the start are accepted.
#pragma once
#include <cstddef>
#include <cstdint>
#include "algorithms.h"

enum line_kind { line_digest, line_skip, line_bad };

struct digest_line {
    const char* name;    // UTF-8, not terminated
    size_t name_length;
    const char* hex;     // 2 * digest_size hex digits (8 for CRC-32), either case
    bool two_forms;      // the name may also be read in GNU's two-character form: without its first character
};

// Number of hex digits in a digest line of the algorithm.
size_t hex_length(algorithm a);
// Length of a UTF-8 byte-order mark at the start of text (3), or 0.
size_t bom_length(const char* text, size_t length);
// Gives the next line of text from *position on, without its LF and one CR
// before it, and moves *position past it; false when no text is left.
bool next_line(char* text, size_t length, size_t* position, char** line, size_t* line_length);
// Parses one line of a digest file of the algorithm; line_skip for blank
// lines and ';' comments in .sfv files, line_bad when it holds no digest and
// name. The name is read in quillmar's one-space form; when a space or '*'
// follows that space ("hex  name", "hex *name") the line may be GNU's too,
// and two_forms is set: the reader settles it by the folder. GNU's escaped
// lines are read in GNU's form. May rewrite the line in place (GNU escapes);
// out points into it.
line_kind parse_digest_line(algorithm a, char* line, size_t length, digest_line* out);
// Takes a two_forms line's name in GNU's two-character form.
void take_two_character_form(digest_line* line);
// True when the hex digits equal the digest (for alg_sfv: the CRC-32 value in
// host order), letter case ignored.
bool hex_matches(algorithm a, const char* hex, const uint8_t* digest);
