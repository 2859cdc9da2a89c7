#include "digest_update.h"
#include <cstdio>
#include <cstring>
#include "digest_lines.h"
#include "digest_reading.h"
#include "base.h"
#include "platform.h"
#include "support.h"

// Tells the letter case of hex digits once it shows: -1 while they hold no letter.
static int hex_case(const char* hex, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (hex[i] >= 'a' && hex[i] <= 'f')
            return 0;
        if (hex[i] >= 'A' && hex[i] <= 'F')
            return 1;
    }
    return -1;
}

// Takes the form of the file's own lines: the separator or tag of its first
// digest line, the letter case of its first hex letter, the line end of its
// first line. A file without a line end takes CR LF, or LF after GNU's
// separator or a tag.
static digest_tail tail_of(algorithm a, const char* text, size_t length, const digest_line* first, int upper)
{
    digest_tail tail = {quillmar_form, "", text_utf8};
    if (first && first->tag) {
        memcpy(tail.form.tag, first->tag, first->tag_length);
        tail.form.tag[first->tag_length] = 0;
        tail.form.openssl = first->openssl;
    } else if (first && !algorithms[a].name_first) {
        // GNU's reading takes the name after two characters (and after a "./").
        const char* after_hex = first->hex + hex_length(a);
        bool gnu = first->name - after_hex >= 2 && (after_hex[1] == '*' || after_hex[1] == ' ');
        tail.form.separator = gnu ? (after_hex[1] == '*' ? " *" : "  ") : " ";
    }
    tail.form.upper_hex = upper == 1;
    const char* lf = static_cast<const char*>(memchr(text, '\n', length));
    if (lf)
        tail.form.line_end = lf > text && lf[-1] == '\r' ? "\r\n" : "\n";
    else if (tail.form.separator[1] || tail.form.tag[0])
        tail.form.line_end = "\n";
    size_t start = bom_length(text, length);
    if (length > start && text[length - 1] == '\r')
        tail.owed_end = "\n";  // cut between CR and LF
    else if (length > start && text[length - 1] != '\n')
        tail.owed_end = tail.form.line_end;
    return tail;
}

// Reads every line of the open file into listed; false at the first line
// that is no digest line. With stop_at_bad false (a file passed over, read
// to know what it lists) every line that can be read is recorded.
static bool read_lines(folder_chain* c, algorithm a, plat_handle file, listed_folder* listed, digest_tail* tail,
                       bool stop_at_bad)
{
    size_t length = 0;
    text_encoding encoding;
    if (listed_read_text(listed, a, file, &length, &encoding) != text_whole)
        return false;
    text_reading read;
    if (!read_digest_text(c, a, length, listed, stop_at_bad, true, nullptr, nullptr, &read))
        return false;
    int upper = -1;
    for (size_t i = 0; i < listed->count && upper < 0; i++)
        if (const char* hex = listed_hex(listed, &listed->files[i], a))
            upper = hex_case(hex, hex_length(a));
    *tail = tail_of(a, listed->text[a], length, read.any ? &read.first : nullptr, upper);
    tail->encoding = encoding;
    return true;
}

digest_open open_digest_update(folder_chain* c, algorithm a, listed_folder* listed, digest_tail* tail,
                               plat_handle* file, bool* lines_known)
{
    const folder_level& level = c->levels[c->depth - 1];
    *tail = {quillmar_form, "", text_utf8};
    *lines_known = false;
    digest_open result = open_digest_file(level.dir, c->path, level.length, level.name, level.name_length, a, file);
    if (result != digest_kept)
        return result;
    to_long_path(c->path, long_path_buffer);
    plat_loc where = {level.dir, c->path + level.length + 1, long_path_buffer};
    *file = plat_file_open_update(where);
    if (*file != invalid_handle && read_lines(c, a, *file, listed, tail, true))
        return digest_updating;
    if (*file != invalid_handle)
        plat_file_close(*file);
    // Passed over: what it lists still tells which files lack their line
    // there. Reading lines uses the path buffer: the name is composed again.
    compose_digest_name(c->path, level.length, level.name, level.name_length, a);
    to_long_path(c->path, long_path_buffer);
    *file = plat_file_open_own(where);
    if (*file != invalid_handle) {
        digest_tail unused;
        *lines_known = read_lines(c, a, *file, listed, &unused, false);
        plat_file_close(*file);
    }
    *file = invalid_handle;
    compose_digest_name(c->path, level.length, level.name, level.name_length, a);
    printf("Skipped %s\n", printable_name(c->path));
    return digest_kept;
}

// Writes UTF-8 text with one write, converted to the file's UTF-16 when it is one.
static void write_encoded(plat_handle file, text_encoding encoding, const char* text, size_t length)
{
    static char* converted = nullptr;
    static size_t capacity = 0;
    if (encoding == text_utf8) {
        write_line(file, text, length);
        return;
    }
    if (2 * length > capacity) {
        mem_free(converted);
        capacity = 2 * length + 256;
        converted = static_cast<char*>(mem_alloc(capacity));
    }
    write_line(file, converted, utf8_to_utf16(text, length, encoding == text_utf16be, converted));
}

void write_tail_line(plat_handle file, digest_tail* tail, algorithm a, const uint8_t* digest, const char* name,
                     size_t name_length)
{
    if (tail->owed_end[0]) {
        write_encoded(file, tail->encoding, tail->owed_end, strlen(tail->owed_end));
        tail->owed_end = "";
    }
    const char* line;
    size_t length = format_line(a, digest, name, name_length, tail->form, &line);
    write_encoded(file, tail->encoding, line, length);
}
