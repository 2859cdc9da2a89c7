// One folder's digest files: their names, creating and opening them, reading one by the
// rules that choose each line's reading, adding lines to one, removing one.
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

// Parses the line, in place or, when it may hold an escape, in a copy (the
// first pass must leave the text as it is: the parser undoes GNU's escapes
// in place); a name too long to be listed makes it no digest line.
static line_kind parse_line_at(digest_buffers* b, algorithm a, char* line, size_t length, bool in_place,
                               digest_line* out, bool first_with_bom)
{
    if (!in_place && memchr(line, '\\', length)) {
        digest_text* scratch = &b->scratch;
        if (length + 1 > scratch->capacity) {
            scratch->bytes = static_cast<char*>(mem_grow(scratch->bytes, 0, length + 1));
            scratch->capacity = length + 1;
        }
        memcpy(scratch->bytes, line, length);
        line = scratch->bytes;
    }
    line_kind kind = parse_digest_line(a, line, length, out, first_with_bom);
    return kind == line_digest && out->name_length > longest_name ? line_bad : kind;
}

static bool is_dot(const pchar* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// True when the UTF-8 name (no separator in it) names an entry of the folder.
static bool names_entry(digest_buffers* b, const digest_folder& f, const char* name_utf8, size_t length)
{
    const pchar* name = plat_from_utf8(name_utf8, length);
    bool named = name != nullptr && name[0];
    // A name with a separator would name a path, not an entry of this folder.
    for (const pchar* p = name; named && *p; p++)
        named = *p != path_separator && *p != '/';
    if (!named || is_dot(name))
        return false;
    size_t name_length = wstr_length(name);
    if (f.path_length + 1 + name_length > string_bound)
        return false;
    if (!b->entry_path)
        b->entry_path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    memcpy(b->entry_path, f.path, f.path_length * sizeof(pchar));
    b->entry_path[f.path_length] = path_separator;
    memcpy(b->entry_path + f.path_length + 1, name, (name_length + 1) * sizeof(pchar));
    to_long_path(b->entry_path, long_path_buffer);
    return plat_entry_exists({f.dir, b->entry_path + f.path_length + 1, long_path_buffer});
}

// Whether the line's second reading names an entry of the folder.
static bool second_names_entry(digest_buffers* b, const digest_folder& f, digest_line line)
{
    take_second_reading(&line);
    return names_entry(b, f, line.name, line.name_length);
}

// Chooses a two_forms line's reading by the folder: the first when its name
// names an entry there, else the second (GNU's two-character name, the name
// without a byte-order mark; for a comment: false, the line lists nothing).
static bool choose_by_entry(digest_buffers* b, const digest_folder& f, digest_line* line)
{
    if (!line->two_forms || names_entry(b, f, line->name, line->name_length)) {
        line->two_forms = false;
        return true;
    }
    if (line->second == reading_comment)
        return false;
    take_second_reading(line);
    return true;
}

static bool gnu_two_forms(const digest_line& l)
{
    return l.two_forms && l.second == reading_gnu;
}

// Which reading the two-form line takes, in a file that also holds lines of
// one form only: true for GNU's.
static bool line_as_gnu(digest_buffers* b, const digest_folder& f, const digest_line& l, bool crlf)
{
    bool first_names = names_entry(b, f, l.name, l.name_length);
    bool second_names = second_names_entry(b, f, l);
    if (first_names != second_names)
        return second_names;
    return !crlf;  // quillmar writes CR LF, GNU LF
}

// Whether the line read from text ends in CR LF.
static bool ends_crlf(const digest_text& text, const char* line, size_t line_length)
{
    return line + line_length < text.bytes + text.length && line[line_length] == '\r';
}

// Records the line's second reading beside its first (-update adds no line for either).
static void add_second_reading(listed_folder* listed, algorithm a, digest_line line)
{
    take_second_reading(&line);
    listed_add(listed, a, line);
}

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
// digest line, the letter case of its first hex letter among the names it
// lists, the line end of its first line. A file without a line end takes
// CR LF, or LF after GNU's separator or a tag.
static digest_tail tail_of(algorithm a, const listed_folder* listed, const digest_line* first)
{
    const digest_text& text = listed->text[a];
    digest_tail tail = new_tail;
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
    int upper = -1;
    for (size_t i = 0; i < listed->count && upper < 0; i++)
        if (const char* hex = listed_hex(listed, &listed->files[i], a))
            upper = hex_case(hex, hex_length(a));
    tail.form.upper_hex = upper == 1;
    const char* lf = static_cast<const char*>(memchr(text.bytes, '\n', text.length));
    if (lf)
        tail.form.line_end = lf > text.bytes && lf[-1] == '\r' ? "\r\n" : "\n";
    else if (tail.form.separator[1] || tail.form.tag[0])
        tail.form.line_end = "\n";
    size_t start = bom_length(text.bytes, text.length);
    if (text.length > start && text.bytes[text.length - 1] == '\r')
        tail.owed_end = "\n";  // cut between CR and LF
    else if (text.length > start && text.bytes[text.length - 1] != '\n')
        tail.owed_end = tail.form.line_end;
    return tail;
}

// Two passes over the text, so that no line is kept apart from it: the
// first finds the bad lines and what the folder says of the two-form lines,
// the second parses each line again and records it.
read_result read_digest_file(digest_buffers* b, const digest_folder& f, algorithm a, plat_handle file,
                             read_mode mode, listed_folder* listed, bad_line_report report, void* context,
                             digest_tail* tail)
{
    digest_text* text = &listed->text[a];
    text_encoding encoding = text_utf8;
    size_t lines = 0;
    text_load load = load_text(text, file, &encoding, &lines);
    if (load == load_unreadable)
        return read_unreadable;
    // The table is made after the UTF-16 text is let go: the two texts are held together for a while.
    if (load == load_too_big || !listed_reserve(listed, lines))
        return read_too_big;
    listed->present = static_cast<uint8_t>(listed->present | (1u << a));
    size_t start = bom_length(text->bytes, text->length);
    bool first_with_bom = start && algorithms[a].name_first;
    if (first_with_bom)
        start = 0;  // the mark may begin the first name
    size_t position = start;
    size_t number = 0;
    bool one_form = false;  // a line that only one of the two forms reads
    // What the folder says of the two-form lines, while they may choose for the whole file.
    size_t first_count = 0;
    size_t second_count = 0;
    bool first_crlf = false;
    bool any_two = false;
    char* line;
    size_t line_length;
    while (next_line(text->bytes, text->length, &position, &line, &line_length)) {
        digest_line parsed;
        line_kind kind = parse_line_at(b, a, line, line_length, false, &parsed, first_with_bom && number == 0);
        number++;
        if (kind == line_bad) {
            if (report)
                report(b->path, number, context);
            if (mode == read_to_add)
                return read_bad_line;
        }
        if (kind != line_digest)
            continue;
        if (!parsed.tag && !algorithms[a].name_first)
            one_form = one_form || !parsed.two_forms;
        if (one_form || !gnu_two_forms(parsed))
            continue;
        first_count += names_entry(b, f, parsed.name, parsed.name_length);
        second_count += second_names_entry(b, f, parsed);
        if (!any_two)
            first_crlf = ends_crlf(*text, line, line_length);
        any_two = true;
    }
    bool file_as_gnu = first_count != second_count ? second_count > first_count : !first_crlf;
    bool both_readings = mode != read_to_check;
    bool any = false;
    digest_line first = {};
    position = start;
    number = 0;
    while (next_line(text->bytes, text->length, &position, &line, &line_length)) {
        digest_line l;
        line_kind kind = parse_line_at(b, a, line, line_length, true, &l, first_with_bom && number == 0);
        number++;
        if (kind != line_digest)
            continue;
        if (gnu_two_forms(l)) {
            if (both_readings)
                add_second_reading(listed, a, l);
            if (one_form ? line_as_gnu(b, f, l, ends_crlf(*text, line, line_length)) : file_as_gnu)
                take_second_reading(&l);
            l.two_forms = false;
        } else if (both_readings && l.two_forms && l.second == reading_bom) {
            add_second_reading(listed, a, l);
        }
        if (!choose_by_entry(b, f, &l))
            continue;  // a comment
        listed_add(listed, a, l);
        if (!any)
            first = l;
        any = true;
    }
    if (tail) {
        *tail = tail_of(a, listed, any ? &first : nullptr);
        tail->encoding = encoding;
    }
    return read_whole;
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
    printf("Skipped %s\n", printable_name(b->path));
    print_reason(b->path, why);
    return digest_kept;
}

void remove_digest_file(digest_buffers* b, const digest_folder& f, algorithm a)
{
    plat_loc where;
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
    for (size_t i = 0; i < count; i++) {
        new_line line;
        if (source(i, context, &line))
            format_line(a, line.digest, line.name, line.name_length, tail->form, lines);
    }
    if (lines->length == 0)
        return;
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
    for (size_t at = 0; at < lines->length;) {
        const char* lf = static_cast<const char*>(memchr(lines->bytes + at, '\n', lines->length - at));
        size_t length = static_cast<size_t>(lf - lines->bytes) - at + 1;
        if (!write_encoded(b, file, tail->encoding, lines->bytes + at, length))
            fatal_message(5, "WriteFile\n");
        tail->wrote = true;
        at += length;
    }
}
