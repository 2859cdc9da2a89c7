// Digest files: their names, the rule by which one is created, and their lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include "algorithms.h"
#include "platform.h"

// Puts the folder's digest-file name for the algorithm into path_buffer behind
// its first folder_length units (the folder's path); folder_name, of
// name_length units, may itself lie in that path. Returns where the file's own
// name begins, or null when the path would pass the string bound.
const pchar* compose_digest_name(pchar* path_buffer, size_t folder_length, const pchar* folder_name,
                                 size_t name_length, algorithm a);
enum digest_open {
    digest_created,       // a new digest file is open
    digest_opened,        // an empty digest file is open
    digest_kept,          // the file holds content and stays as it is
    digest_updating,      // -update: the file holds content and is open for adding lines
    digest_not_created,   // it cannot be created; its path is in path_buffer
    digest_beyond_bound   // its path would pass the string bound; path_buffer unchanged
};

// Composes the algorithm's digest-file name for the folder into path_buffer
// (the folder's path is its first folder_length units; folder_name, of
// name_length units, may itself lie in that path) and creates the file,
// unless something with content already stands there. *file receives the
// open handle, or invalid_handle for every other result.
digest_open open_digest_file(plat_dir* folder, pchar* path_buffer, size_t folder_length,
                             const pchar* folder_name, size_t name_length, algorithm a, plat_handle* file);
// True when something exists at where and its size is not zero.
bool file_has_data(const plat_loc& where);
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

// Formats one digest line in the given form (line end included) into a
// buffer that stays valid until the next call; returns its length in bytes.
// digest holds the CRC-32 value in host order for alg_sfv, else the digest's bytes.
size_t format_line(algorithm a, const uint8_t* digest, const char* name, size_t name_length,
                   const line_form& form, const char** line);
// Writes the whole line with one write; on failure prints "WriteFile", the
// file's path and why on standard error, and ends the process with code 5.
void write_line(plat_handle file, const char* line, size_t length);
