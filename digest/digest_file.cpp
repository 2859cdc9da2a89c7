// A folder's digest files as files: their names, creating and opening them, adding lines, removing them.
#include "digest.h"
#include <cstdio>
#include <cstring>
#include "support.h"

// The tail a file starts with: quillmar's own line form, no line end owed before the next line,
// UTF-8 text, and no line written yet.
const digest_tail new_tail = {quillmar_form, "", text_utf8, false};

void digest_buffers_release(digest_buffers* b)
{
    // Frees the path buffers and the texts, then zeroes the struct so that the next digest_locate
    // or names_entry allocates its path buffer anew.
    mem_free(b->path);
    mem_free(b->entry_path);
    text_release(&b->lines);
    text_release(&b->encoded);
    text_release(&b->scratch);
    *b = {};
}

bool digest_locate(digest_buffers* b, const digest_folder& f, algorithm a, plat_loc* where)
{
    const pchar* extension = algorithms[a].extension;
    size_t extension_length = wstr_length(extension);
    // The separator adds one unit. On false, nothing is allocated and *where is not set.
    if (f.path_length + 1 + f.name_length + extension_length > string_bound)
        return false;
    // Allocated on first use and reused by every later call until digest_buffers_release.
    if (!b->path)
        b->path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    memcpy(b->path, f.path, f.path_length * sizeof(pchar));
    // The name in where points into b->path, so it stays valid only until a later call rewrites
    // the buffer.
    pchar* name = b->path + f.path_length + 1;
    name[-1] = path_separator;
    memcpy(name, f.name, f.name_length * sizeof(pchar));
    memcpy(name + f.name_length, extension, (extension_length + 1) * sizeof(pchar));
    // long_path_buffer is shared: any later to_long_path call overwrites the path that where
    // refers to, which is why open_digest_update converts again before each open.
    to_long_path(b->path, long_path_buffer);
    *where = {f.dir, name, long_path_buffer};
    return true;
}

digest_open open_digest_file(digest_buffers* b, const digest_folder& f, algorithm a, plat_handle* file)
{
    *file = invalid_handle;
    plat_loc where;
    if (!digest_locate(b, f, a, &where))
        return digest_beyond_bound;
    // Mostly nothing stands there yet: one call creates the file.
    bool exists = false;
    *file = plat_file_create_new(where, &exists);
    // Created new: the caller starts an empty file.
    if (*file != invalid_handle)
        return digest_created;
    // Creation failed for some reason other than a file already standing there.
    if (!exists)
        return digest_not_created;
    // An existing file with data is left for the caller to read. An existing empty one is created
    // over and reported as opened.
    if (plat_file_has_data(where))
        return digest_kept;
    *file = plat_file_create(where);
    return *file == invalid_handle ? digest_not_created : digest_opened;
}

digest_open open_digest_update(digest_buffers* b, const digest_folder& f, algorithm a, listed_folder* listed,
                               digest_tail* tail, plat_handle* file, bool* lines_known)
{
    *tail = new_tail;
    *lines_known = false;
    digest_open result = open_digest_file(b, f, a, file);
    // Only a kept file, one that already holds lines, needs reading. Any other result goes back
    // with the handle as open_digest_file left it.
    if (result != digest_kept)
        return result;
    // b->path holds the file's path from here on; a read uses long_path_buffer.
    plat_loc where = {f.dir, b->path + f.path_length + 1, long_path_buffer};
    to_long_path(b->path, long_path_buffer);
    *file = plat_file_open_update(where);
    // Read whole in read_to_add mode: the tail now holds the file's own line form, encoding and
    // any owed line end, so appended lines match it.
    if (*file != invalid_handle &&
        read_digest_file(b, f, a, *file, read_to_add, listed, nullptr, nullptr, tail) == read_whole)
        return digest_updating;
    if (*file != invalid_handle)
        plat_file_close(*file);
    // Passed over: what it lists still tells which files lack their line there.
    to_long_path(b->path, long_path_buffer);
    *file = plat_file_open_own(where);
    if (*file != invalid_handle) {
        *lines_known = read_digest_file(b, f, a, *file, read_listed_only, listed, nullptr, nullptr, nullptr) ==
                       read_whole;
        plat_file_close(*file);
    }
    *file = invalid_handle;
    *tail = new_tail;
    // The caller gets no handle and the starting tail: nothing is appended to a skipped file.
    printf("Skipped %s\n", printable_name(b->path));
    return digest_kept;
}

void remove_digest_file(digest_buffers* b, const digest_folder& f, algorithm a)
{
    plat_loc where;
    // A path past the bound names no file, so nothing is removed.
    if (digest_locate(b, f, a, &where))
        plat_file_remove(where);
}

// Writes UTF-8 text with one write, converted to the file's UTF-16 when it
// is one; false when the write fails.
static bool write_encoded(digest_buffers* b, plat_handle file, text_encoding encoding, const char* text,
                          size_t length)
{
    if (encoding == text_utf8)
        return plat_file_write(file, text, static_cast<uint32_t>(length));
    b->encoded.length = 0;
    // A UTF-8 sequence never takes more than twice its bytes in UTF-16 (1 byte to 2, 3 to 2, 4 to
    // 4), so 2 * length bytes hold any result. The buffer is reused and replaced only when too
    // small, with 256 bytes to spare.
    if (2 * length > b->encoded.capacity) {
        mem_free(b->encoded.bytes);
        b->encoded.capacity = 2 * length + 256;
        b->encoded.bytes = static_cast<char*>(mem_alloc(b->encoded.capacity));
    }
    size_t units = utf8_to_utf16(text, length, encoding == text_utf16be, b->encoded.bytes);
    return plat_file_write(file, b->encoded.bytes, static_cast<uint32_t>(units));
}

void append_lines(digest_buffers* b, plat_handle file, digest_tail* tail, algorithm a, size_t count,
                  line_source source, void* context)
{
    digest_text* lines = &b->lines;
    lines->length = 0;
    // Each index asks source for one line, and a false answer skips it, so count bounds the lines
    // written rather than fixing their number.
    for (size_t i = 0; i < count; i++) {
        new_line line;
        if (source(i, context, &line))
            format_line(a, line.digest, line.name, line.name_length, tail->form, lines);
    }
    // When no line was formatted, nothing is written and an owed line end stays owed.
    if (lines->length == 0)
        return;
    // The file's last line lacked its end or was cut after CR. That end goes first so the new
    // lines start on their own line.
    if (tail->owed_end[0]) {
        if (!write_encoded(b, file, tail->encoding, tail->owed_end, strlen(tail->owed_end)))
            fatal_message(5, "WriteFile\n");
        tail->owed_end = "";
    }
    // Marked only once a line is in: a stop removes a file this run created empty.
    if (write_encoded(b, file, tail->encoding, lines->bytes, lines->length)) {
        tail->wrote = true;
        return;
    }
    // The single write failed, so the lines go one at a time, each through its '\n', and a failing
    // one stops with fatal_message. Each formatted line ends in the form's line end, so memchr
    // finds a '\n': at 0 with "ab\r\n" the length is 4.
    for (size_t at = 0; at < lines->length;) {
        const char* lf = static_cast<const char*>(memchr(lines->bytes + at, '\n', lines->length - at));
        size_t length = static_cast<size_t>(lf - lines->bytes) - at + 1;
        if (!write_encoded(b, file, tail->encoding, lines->bytes + at, length))
            fatal_message(5, "WriteFile\n");
        tail->wrote = true;
        at += length;
    }
}
