#include "digest_reading.h"
#include <cstring>
#include "base.h"

// A copy of the line in hand for the first pass, which must leave the text
// as it is: the parser undoes GNU's escapes in place.
static char* scratch = nullptr;
static size_t scratch_capacity = 0;

// Parses the line, in place or, when it may hold an escape, in scratch; a
// name too long to be listed makes it no digest line.
static line_kind parse_line_at(algorithm a, char* line, size_t length, bool in_place, digest_line* out,
                               bool first_with_bom)
{
    if (!in_place && memchr(line, '\\', length)) {
        if (length + 1 > scratch_capacity) {
            scratch = static_cast<char*>(mem_grow(scratch, scratch_capacity, length + 1));
            scratch_capacity = length + 1;
        }
        memcpy(scratch, line, length);
        line = scratch;
    }
    line_kind kind = parse_digest_line(a, line, length, out, first_with_bom);
    return kind == line_digest && out->name_length > longest_name ? line_bad : kind;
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

// Which reading the two-form line takes, in a file that also holds lines of
// one form only: true for GNU's.
static bool line_as_gnu(folder_chain* c, const digest_line& l, bool crlf)
{
    bool first_names = chain_names_entry(c, l.name, l.name_length);
    bool second_names = second_names_entry(c, l);
    if (first_names != second_names)
        return second_names;
    return !crlf;  // quillmar writes CR LF, GNU LF
}

// Whether the line read from text ends in CR LF.
static bool ends_crlf(const char* text, size_t length, const char* line, size_t line_length)
{
    return line + line_length < text + length && line[line_length] == '\r';
}

// Two passes over the text, so that no line is kept apart from it: the
// first finds the bad lines and what the folder says of the two-form lines,
// the second parses each line again and records it.
bool read_digest_text(folder_chain* c, algorithm a, size_t length, listed_folder* listed, bool stop_at_bad,
                      bool both_readings, bad_line_report report, void* context, text_reading* out)
{
    *out = {};
    char* text = listed->text[a];
    size_t start = bom_length(text, length);
    bool first_with_bom = start && algorithms[a].name_first;
    if (first_with_bom)
        start = 0;  // the mark may begin the first name
    size_t position = start;
    size_t number = 0;
    bool one_form = false;  // a line that only one of the two forms reads
    // What the folder says of the two-form lines, while they may settle the whole file.
    size_t first_count = 0;
    size_t second_count = 0;
    bool first_crlf = false;
    bool any_two = false;
    char* line;
    size_t line_length;
    while (next_line(text, length, &position, &line, &line_length)) {
        digest_line parsed;
        line_kind kind = parse_line_at(a, line, line_length, false, &parsed, first_with_bom && number == 0);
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
        if (!parsed.tag && !algorithms[a].name_first)
            one_form = one_form || !parsed.two_forms;
        if (one_form || !gnu_two_forms(parsed))
            continue;
        first_count += chain_names_entry(c, parsed.name, parsed.name_length);
        second_count += second_names_entry(c, parsed);
        if (!any_two)
            first_crlf = ends_crlf(text, length, line, line_length);
        any_two = true;
    }
    bool file_as_gnu = first_count != second_count ? second_count > first_count : !first_crlf;
    position = start;
    number = 0;
    while (next_line(text, length, &position, &line, &line_length)) {
        digest_line l;
        line_kind kind = parse_line_at(a, line, line_length, true, &l, first_with_bom && number == 0);
        number++;
        if (kind != line_digest)
            continue;
        if (gnu_two_forms(l)) {
            if (both_readings) {
                digest_line other = l;
                take_two_character_form(&other);
                listed_add(listed, a, other);
            }
            if (one_form ? line_as_gnu(c, l, ends_crlf(text, length, line, line_length)) : file_as_gnu)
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
