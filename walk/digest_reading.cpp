#include "digest_reading.h"
#include <cstring>
#include "support.h"

// A digest line kept for the second pass; for a two-form line, what the
// folder says of its two readings.
struct kept_line {
    digest_line line;
    bool crlf;          // it ends in CR LF
    bool first_names;   // its first reading names an entry of the folder
    bool second_names;  // its second reading does
};

// The digest lines of the file in hand, kept between the two passes.
static kept_line* lines = nullptr;
static size_t line_capacity = 0;

static void keep_line(size_t count, const digest_line& line, bool crlf)
{
    if (count == line_capacity) {
        size_t capacity = line_capacity ? 2 * line_capacity : 256;
        lines = static_cast<kept_line*>(
            mem_grow(lines, line_capacity * sizeof(kept_line), capacity * sizeof(kept_line)));
        line_capacity = capacity;
    }
    lines[count] = {line, crlf, false, false};
}

text_read decode_digest_text(listed_folder* listed, algorithm a, size_t* length, text_encoding* encoding)
{
    const char* text = listed->text[a];
    *encoding = text_encoding_of(text, *length);
    if (*encoding == text_utf8)
        return text_whole;
    size_t room = utf8_room(*length);
    if (room < *length)
        return text_too_big;
    char* decoded = static_cast<char*>(mem_try_alloc(room));
    if (!decoded)
        return text_too_big;
    *length = utf16_to_utf8(text + 2, *length - 2, *encoding == text_utf16be, decoded);
    mem_free(listed->text[a]);
    listed->text[a] = decoded;
    listed->text_capacity[a] = room;
    return text_whole;
}

static bool gnu_two_forms(const digest_line& l)
{
    return l.two_forms && l.second == reading_gnu;
}

// Whether the line's second reading names an entry of the folder.
static bool second_names_entry(folder_chain* c, digest_line line)
{
    take_two_character_form(&line);
    return chain_names_entry(c, line.name, line.name_length);
}

// Which reading the two-form line takes: true for GNU's.
static bool read_as_gnu(const kept_line& k, bool whole_file, bool file_as_gnu)
{
    if (whole_file)
        return file_as_gnu;
    if (k.first_names != k.second_names)
        return k.second_names;
    return !k.crlf;  // quillmar writes CR LF, GNU LF
}

bool read_digest_text(folder_chain* c, algorithm a, size_t length, listed_folder* listed, bool stop_at_bad,
                      bool both_readings, bad_line_report report, void* context, text_reading* out)
{
    *out = {};
    char* text = listed->text[a];
    size_t position = bom_length(text, length);
    bool first_with_bom = position && algorithms[a].name_first;
    if (first_with_bom)
        position = 0;  // the mark may begin the first name
    size_t count = 0;
    size_t number = 0;
    bool one_form = false;  // a line that only one of the two forms reads
    char* line;
    size_t line_length;
    while (next_line(text, length, &position, &line, &line_length)) {
        digest_line parsed;
        bool crlf = line + line_length < text + length && line[line_length] == '\r';
        line_kind kind = parse_digest_line(a, line, line_length, &parsed, first_with_bom && number == 0);
        number++;
        if (kind == line_bad) {
            out->bad_lines++;
            if (report)
                report(number, context);
            if (stop_at_bad)
                return false;
        }
        if (kind != line_digest)
            continue;
        keep_line(count++, parsed, crlf);
        if (!parsed.tag && !algorithms[a].name_first)
            one_form = one_form || !parsed.two_forms;
    }
    // What the folder holds settles the lines that read two ways.
    size_t first_count = 0;
    size_t second_count = 0;
    bool first_crlf = false;
    bool any_two = false;
    for (size_t i = 0; i < count; i++) {
        kept_line& k = lines[i];
        if (!gnu_two_forms(k.line))
            continue;
        k.first_names = chain_names_entry(c, k.line.name, k.line.name_length);
        k.second_names = second_names_entry(c, k.line);
        first_count += k.first_names;
        second_count += k.second_names;
        if (!any_two)
            first_crlf = k.crlf;
        any_two = true;
    }
    bool file_as_gnu = first_count != second_count ? second_count > first_count : !first_crlf;
    for (size_t i = 0; i < count; i++) {
        kept_line& k = lines[i];
        digest_line& l = k.line;
        if (gnu_two_forms(l)) {
            if (both_readings) {
                digest_line other = l;
                take_two_character_form(&other);
                listed_add(listed, a, other);
            }
            if (read_as_gnu(k, !one_form, file_as_gnu))
                take_two_character_form(&l);
            l.two_forms = false;
        } else if (both_readings && l.two_forms && l.second == reading_bom) {
            digest_line other = l;
            take_two_character_form(&other);
            listed_add(listed, a, other);
        }
        if (!chain_settle_name(c, &l))
            continue;  // a comment
        listed_add(listed, a, l);
        if (!out->any)
            out->first = l;
        out->any = true;
    }
    return true;
}
