// One folder's digest files: their names, creating and opening them, adding
// lines to one, removing one (reading one: digest_read.cpp).
#include "digest.h"
#include <cstdio>
#include <cstring>
#include "base.h"
#include "support.h"

const digest_tail new_tail = {quillmar_form, "", text_utf8, false};

void digest_buffers_release(digest_buffers* b)
{
    mem_free(b->path);
    mem_free(b->entry_path);
    text_release(&b->lines);
    text_release(&b->encoded);
    text_release(&b->scratch);
    text_release(&b->other);
    text_release(&b->other_names);
    mem_free(b->pending);
    *b = {};
}

bool digest_locate(digest_buffers* b, const digest_folder& f, algorithm a, plat_loc* where)
{
    const pchar* extension = algorithms[a].extension;
    size_t extension_length = wstr_length(extension);
    if (f.path_length + 1 + f.name_length + extension_length > string_bound)
        return false;
    if (!b->path)
        b->path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    memcpy(b->path, f.path, f.path_length * sizeof(pchar));
    pchar* name = b->path + f.path_length + 1;
    name[-1] = path_separator;
    memcpy(name, f.name, f.name_length * sizeof(pchar));
    memcpy(name + f.name_length, extension, (extension_length + 1) * sizeof(pchar));
    to_long_path(b->path, long_path_buffer);
    *where = {f.dir, name, long_path_buffer};
    return true;
}

bool digest_locate_named(digest_buffers* b, const digest_folder& f, const pchar* name, plat_loc* where)
{
    size_t name_length = wstr_length(name);
    if (f.path_length + 1 + name_length > string_bound)
        return false;
    if (!b->path)
        b->path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    memcpy(b->path, f.path, f.path_length * sizeof(pchar));
    b->path[f.path_length] = path_separator;
    memcpy(b->path + f.path_length + 1, name, (name_length + 1) * sizeof(pchar));
    to_long_path(b->path, long_path_buffer);
    *where = {f.dir, b->path + f.path_length + 1, long_path_buffer};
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
    if (*file != invalid_handle)
        return digest_created;
    if (!exists)
        return digest_not_created;
    if (plat_file_has_data(where))
        return digest_kept;
    *file = plat_file_create(where);
    // Another writer (a run over a folder above or below this one's) filled
    // it meanwhile: it holds content now, and is left alone as such.
    if (*file == invalid_handle && plat_file_has_data(where))
        return digest_kept;
    return *file == invalid_handle ? digest_not_created : digest_opened;
}


static bool same_units(const pchar* a, const pchar* b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool digest_algorithm_of(const pchar* name, algorithm* a)
{
    const pchar* dot = nullptr;
    for (const pchar* p = name; *p; p++)
        if (*p == '.')
            dot = p;
    for (int i = 0; dot && i < alg_count; i++) {
        if (same_units(dot, algorithms[i].extension)) {
            *a = static_cast<algorithm>(i);
            return true;
        }
    }
    return false;
}

// True when name is the folder's own digest file of the algorithm, as the
// file system compares names.
static bool own_name(digest_buffers* b, const digest_folder& f, algorithm a, const pchar* name)
{
    plat_loc own;
    if (f.name_length == 0 || !digest_locate(b, f, a, &own))
        return false;
    size_t own_length = 0;
    const char* own_utf8 = plat_utf8(own.name, &own_length);
    b->scratch.length = 0;
    text_append(&b->scratch, own_utf8, own_length);
    size_t length = 0;
    const char* utf8 = plat_utf8(name, &length);
    return plat_same_name(b->scratch.bytes, own_length, utf8, length);
}

size_t other_digest_files(digest_buffers* b, const digest_folder& f, const pchar** names)
{
    digest_text* out = &b->other_names;
    out->length = 0;
    size_t count = 0;
    if (f.path_length > string_bound)
        return 0;
    if (!b->entry_path)
        b->entry_path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    memcpy(b->entry_path, f.path, f.path_length * sizeof(pchar));
    b->entry_path[f.path_length] = 0;
    to_long_path(b->entry_path, long_path_buffer);
    plat_dir* dir = plat_list_open({nullptr, b->entry_path, long_path_buffer}, nullptr);
    plat_entry entry;
    while (dir && plat_list_next(dir, &entry)) {
        algorithm a;
        if (entry.kind != entry_file || !digest_algorithm_of(entry.name, &a) || own_name(b, f, a, entry.name))
            continue;
        text_append(out, reinterpret_cast<const char*>(entry.name), (wstr_length(entry.name) + 1) * sizeof(pchar));
        count++;
    }
    plat_list_close(dir);
    *names = reinterpret_cast<const pchar*>(out->bytes);
    return count;
}

bool has_own_digest_file(digest_buffers* b, const digest_folder& f, unsigned made)
{
    for (int a = 0; a < alg_count; a++) {
        plat_loc where;
        if (!(made & (1u << a)) && digest_locate(b, f, static_cast<algorithm>(a), &where) &&
            plat_file_has_data(where))
            return true;
    }
    return false;
}

digest_open open_digest_update(digest_buffers* b, const digest_folder& f, algorithm a, listed_folder* listed,
                               digest_tail* tail, plat_handle* file, bool* lines_known)
{
    *tail = new_tail;
    *lines_known = false;
    digest_open result = open_digest_file(b, f, a, file);
    if (result != digest_kept)
        return result;
    // b->path holds the file's path from here on; a read uses long_path_buffer.
    plat_loc where = {f.dir, b->path + f.path_length + 1, long_path_buffer};
    to_long_path(b->path, long_path_buffer);
    *file = plat_file_open_update(where);
    // Why it is passed over, for the line on standard error after "Skipped".
    const char* why = "cannot be added to";
    char error_text[256];
    if (*file == invalid_handle) {
        // Kept apart: the reads below may fail and change the backend's text.
        snprintf(error_text, sizeof error_text, "%s", plat_last_error_text());
        why = error_text;
    } else {
        read_result read = read_digest_file(b, f, a, *file, read_to_add, listed, nullptr, nullptr, tail);
        if (read == read_whole)
            return digest_updating;
        plat_file_close(*file);
        why = read == read_bad_line ? "a line is no digest line"
              : read == read_too_big ? "too big to hold"
                                     : "cannot be read";
    }
    // Passed over: what it lists still tells which files lack their line there, read afresh.
    listed->present = static_cast<uint8_t>(listed->present & ~(1u << a));
    to_long_path(b->path, long_path_buffer);
    *file = plat_file_open_own(where);
    if (*file != invalid_handle) {
        *lines_known = read_digest_file(b, f, a, *file, read_listed_only, listed, nullptr, nullptr, nullptr) ==
                       read_whole;
        plat_file_close(*file);
    }
    *file = invalid_handle;
    *tail = new_tail;
    printf("Skipped %s\n", printable_name(b->path));
    print_reason(b->path, why);
    return digest_kept;
}

void remove_digest_file(digest_buffers* b, const digest_folder& f, algorithm a, plat_handle file)
{
    plat_loc where;
    if (digest_locate(b, f, a, &where))
        plat_file_remove_own(file, where);
    else
        plat_file_close(file);
}

// Writes UTF-8 text with one write, converted to the file's UTF-16 when it
// is one; false when the write fails.
static bool write_encoded(digest_buffers* b, plat_handle file, text_encoding encoding, const char* text,
                          size_t length)
{
    if (encoding == text_utf8)
        return plat_file_write(file, text, static_cast<uint32_t>(length));
    b->encoded.length = 0;
    if (2 * length > b->encoded.capacity) {
        mem_free(b->encoded.bytes);
        b->encoded.capacity = 2 * length + 256;
        b->encoded.bytes = static_cast<char*>(mem_alloc(b->encoded.capacity));
    }
    size_t units = utf8_to_utf16(text, length, encoding == text_utf16be, b->encoded.bytes);
    return plat_file_write(file, b->encoded.bytes, static_cast<uint32_t>(units));
}

// Ends the run after a write to the digest file failed: "WriteFile" (code 5),
// and the file's path and why on standard error.
[[noreturn]] static void write_failed(plat_handle file)
{
    const char* why = plat_last_error_text();
    fputs("WriteFile\n", stdout);
    const pchar* path = plat_file_path(file);  // the digest file, wherever the walk is
    if (path)
        print_reason(path, why);
    else
        print_note("%s", why);
    fatal_stop(5);
}

void append_lines(digest_buffers* b, plat_handle file, digest_tail* tail, algorithm a, size_t count,
                  line_source source, void* context)
{
    digest_text* lines = &b->lines;
    lines->length = 0;
    for (size_t i = 0; i < count; i++) {
        new_line line;
        if (source(i, context, &line))
            format_line(a, line.digest, line.name, line.name_length, tail->form, lines);
    }
    if (lines->length == 0)
        return;
    if (tail->owed_end[0]) {
        if (!write_encoded(b, file, tail->encoding, tail->owed_end, strlen(tail->owed_end)))
            write_failed(file);
        tail->owed_end = "";
    }
    // Marked only once a line is in: a stop removes a file this run created empty.
    if (write_encoded(b, file, tail->encoding, lines->bytes, lines->length)) {
        tail->wrote = true;
        return;
    }
    for (size_t at = 0; at < lines->length;) {
        const char* lf = static_cast<const char*>(memchr(lines->bytes + at, '\n', lines->length - at));
        size_t length = static_cast<size_t>(lf - lines->bytes) - at + 1;
        if (!write_encoded(b, file, tail->encoding, lines->bytes + at, length))
            write_failed(file);
        tail->wrote = true;
        at += length;
    }
}
