/*
 * Builds the path of a folder's digest file, creates that file only when nothing with content
 * already stands there, and formats and writes its lines. compose_digest_name writes a separator,
 * the folder name and the algorithm's extension behind the folder path in the caller's buffer, and
 * open_digest_file opens the result. format_line renders each line into one static buffer that
 * grows as needed and is reused, so a returned line stays valid only until the next call.
 * write_line then writes it with one write and stops the process if that fails.
 */
#include "digest_files.h"
#include <cstdio>
#include <cstring>
#include "support.h"

// Shared by every format_line call. It grows but never shrinks, and its capacity includes room for
// the terminating zero.
static char* line_buffer = nullptr;
static size_t line_capacity = 0;

const pchar* compose_digest_name(pchar* path_buffer, size_t folder_length, const pchar* folder_name,
                                 size_t name_length, algorithm a)
{
    const pchar* extension = algorithms[a].extension;
    size_t extension_length = wstr_length(extension);
    // The 1 counts the separator written before the name. For example, a 100-unit folder path, a
    // 20-unit name and a 4-unit extension make 125, which must not exceed string_bound.
    if (folder_length + 1 + name_length + extension_length > string_bound)
        return nullptr;
    pchar* name = path_buffer + folder_length + 1;
    name[-1] = path_separator;
    memmove(name, folder_name, name_length * sizeof(pchar));  // folder_name may lie in path_buffer
    // The extension is copied together with its terminating zero, so path_buffer ends as a
    // complete string.
    memcpy(name + name_length, extension, (extension_length + 1) * sizeof(pchar));
    return name;
}

digest_open open_digest_file(plat_dir* folder, pchar* path_buffer, size_t folder_length,
                             const pchar* folder_name, size_t name_length, algorithm a, plat_handle* file)
{
    *file = invalid_handle;
    const pchar* name = compose_digest_name(path_buffer, folder_length, folder_name, name_length, a);
    if (!name)
        return digest_beyond_bound;
    to_long_path(path_buffer, long_path_buffer);
    plat_loc where = {folder, name, long_path_buffer};
    // Mostly nothing stands there yet: one call creates the file.
    bool exists = false;
    *file = plat_file_create_new(where, &exists);
    // The exclusive create succeeded, so nothing stood at that place before.
    if (*file != invalid_handle)
        return digest_created;
    // The create failed for some reason other than an existing entry, so *file stays
    // invalid_handle and path_buffer still holds the path.
    if (!exists)
        return digest_not_created;
    // An existing entry with content is left untouched, and *file stays invalid_handle.
    if (file_has_data(where))
        return digest_kept;
    *file = plat_file_create(where);
    // Only an existing empty entry reaches this point, and it is opened with the non-exclusive
    // create.
    return *file == invalid_handle ? digest_not_created : digest_opened;
}

bool file_has_data(const plat_loc& where)
{
    return plat_file_has_data(where);
}

// Because the tag is empty, format_line writes plain lines with this form.
const line_form quillmar_form = {" ", false, "\r\n", {}, false};

size_t format_line(algorithm a, const uint8_t* digest, const char* name, size_t name_length,
                   const line_form& form, const char** line)
{
    const char* hex = form.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t hex_length = 2 * algorithms[a].digest_size;
    // Name-first (.sfv) lines always use one space and no tag, whatever the form says.
    const char* separator = algorithms[a].name_first ? " " : form.separator;
    size_t separator_length = strlen(separator);
    size_t end_length = strlen(form.line_end);
    // A tag line: "<tag>(<name>) = <hex>" or "<tag>(<name>)= <hex>".
    size_t tag_length = algorithms[a].name_first ? 0 : strlen(form.tag);
    const char* close = form.openssl ? ")= " : ") = ";
    if (tag_length)
        separator_length = tag_length + 1 + strlen(close);
    size_t length = hex_length + separator_length + name_length + end_length;
    // The 1 is for the terminating zero. The 256 spare bytes let somewhat longer lines reuse the
    // buffer without another allocation.
    if (length + 1 > line_capacity) {
        mem_free(line_buffer);
        line_capacity = length + 256;
        line_buffer = static_cast<char*>(mem_alloc(line_capacity));
    }
    char* p = line_buffer;
    char digits[2 * max_digest_size];
    // The CRC is written starting from its highest nibble, so 0x1A2B3C4D becomes "1a2b3c4d"
    // whatever the host byte order.
    if (a == alg_sfv) {
        uint32_t crc;
        memcpy(&crc, digest, 4);
        for (int i = 0; i < 8; i++)
            digits[i] = hex[(crc >> (28 - 4 * i)) & 0xF];
    } else {
        for (uint32_t i = 0; i < algorithms[a].digest_size; i++) {
            // The high nibble is written first, so the byte 0xA7 gives "a7".
            digits[2 * i] = hex[digest[i] >> 4];
            digits[2 * i + 1] = hex[digest[i] & 0xF];
        }
    }
    if (tag_length) {
        memcpy(p, form.tag, tag_length);
        p += tag_length;
        *p++ = '(';
        memcpy(p, name, name_length);
        p += name_length;
        memcpy(p, close, strlen(close));
        p += strlen(close);
        memcpy(p, digits, hex_length);
        p += hex_length;
    } else if (algorithms[a].name_first) {
        memcpy(p, name, name_length);
        p += name_length;
        *p++ = ' ';
        memcpy(p, digits, hex_length);
        p += hex_length;
    } else {
        memcpy(p, digits, hex_length);
        p += hex_length;
        memcpy(p, separator, separator_length);
        p += separator_length;
        memcpy(p, name, name_length);
        p += name_length;
    }
    memcpy(p, form.line_end, end_length);
    p += end_length;
    *p = 0;
    *line = line_buffer;
    // The returned length does not count the terminating zero.
    return length;
}

void write_line(plat_handle file, const char* line, size_t length)
{
    if (!plat_file_write(file, line, static_cast<uint32_t>(length))) {
        // The error text is taken before the calls below run, since they could replace the last
        // error.
        const char* why = plat_last_error_text();
        fputs("WriteFile\n", stdout);
        const pchar* path = plat_file_path(file);  // the digest file, wherever the walk is
        if (path)
            print_reason(path, why);
        else
            print_note("%s", why);
        // Exit code 5 marks a failed write.
        fatal_stop(5);
    }
}
