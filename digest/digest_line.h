// The line grammar of digest files, both ways: reading the lines every
// writer makes and formatting lines in a file's own form. Read: quillmar's
// own ("hex name", "name crc"), GNU's ("hex  name", "hex *name", leading
// blanks and the backslash-escaped form), the BSD tag form ("MD5 (name) =
// hex") and OpenSSL's ("MD5(name)= hex"), '#' comments and SFV files with ';'
// comments. A name given as "./name" (md5sum ./*) is the folder's own "name".
#pragma once
#include <cstddef>
#include <cstdint>
#include "algorithms.h"
#include "digest_text.h"

// What one line of a digest file is: a digest and a name, nothing (blank, a comment), or neither.
enum line_kind { line_digest, line_skip, line_bad };

// The second way a line may be read, which the folder chooses between.
enum second_reading {
    reading_gnu,      // GNU's two-character form: the name without its first character
    reading_bom,      // a .sfv's first line: the name without a byte-order mark before it
    reading_comment   // a .sfv line starting with ';' or '#': a comment
};

// One parsed digest line, pointing into the text it was read from.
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

// How a digest file writes its lines.
struct line_form {
    const char* separator;  // between digest and name: " ", or GNU's "  " or " *" (.sfv lines: " ")
    bool upper_hex;         // hex letters in upper case
    const char* line_end;   // "\r\n" or "\n"
    char tag[24];           // tag lines: the text before '(' ("MD5 ", "SHA2-256"); empty for others
    bool openssl;           // tag lines end in ")= hex", not ") = hex"
};
// quillmar's own lines: "hex name" and "name crc", lower case, CR LF.
extern const line_form quillmar_form;

// One file's digest for one algorithm, as the hasher gives it.
struct digest_value {
    uint32_t crc;            // alg_sfv: the CRC-32 value
    const uint8_t* bytes;    // the other algorithms: the digest's bytes
};

// Number of hex digits in a digest line of the algorithm.
size_t hex_length(algorithm a);
// Appends one digest line in the given form (line end included) to out;
// returns its length in bytes.
size_t format_line(algorithm a, digest_value digest, const char* name, size_t name_length, const line_form& form,
                   digest_text* out);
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
void take_second_reading(digest_line* line);
// True when the hex digits equal the digest, letter case ignored.
bool hex_matches(algorithm a, const char* hex, digest_value digest);
