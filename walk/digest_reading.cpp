#include "digest_reading.h"
#include <cstring>
#include "support.h"

// The digest lines of the file in hand, kept between the two passes.
static digest_line* lines = nullptr;
static size_t line_capacity = 0;

static void keep_line(size_t count, const digest_line& line)
{
    if (count == line_capacity) {
        size_t capacity = line_capacity ? 2 * line_capacity : 256;
        lines = static_cast<digest_line*>(
            mem_grow(lines, line_capacity * sizeof(digest_line), capacity * sizeof(digest_line)));
        line_capacity = capacity;
    }
    lines[count] = line;
}

static bool has_crlf(const char* text, size_t length)
{
    const char* lf = static_cast<const char*>(memchr(text, '\n', length));
    return lf && lf > text && lf[-1] == '\r';
}

// How the file's lines that read GNU's way and quillmar's are taken.
enum two_form_rule { by_line, as_quillmar, as_gnu };

static two_form_rule settle_file(folder_chain* c, size_t count, bool one_space, bool gnu, bool crlf)
{
    if (one_space != gnu)
        return one_space ? as_quillmar : as_gnu;
    if (one_space)
        return by_line;
    if (crlf)
        return as_quillmar;  // quillmar writes CR LF, GNU never does
    size_t quillmar_names = 0;
    size_t gnu_names = 0;
    for (size_t i = 0; i < count; i++) {
        const digest_line& l = lines[i];
        if (!l.two_forms || l.second != reading_gnu)
            continue;
        quillmar_names += chain_names_entry(c, l.name, l.name_length);
        gnu_names += chain_names_entry(c, l.name + 1, l.name_length - 1);
    }
    return quillmar_names > gnu_names ? as_quillmar : as_gnu;
}

bool read_digest_text(folder_chain* c, algorithm a, size_t length, listed_folder* listed, bool stop_at_bad,
                      bad_line_report report, void* context, text_reading* out)
{
    *out = {};
    char* text = listed->text[a];
    size_t position = bom_length(text, length);
    bool first_with_bom = position && algorithms[a].name_first;
    if (first_with_bom)
        position = 0;  // the mark may begin the first name
    size_t count = 0;
    size_t number = 0;
    bool one_space = false;  // a line only quillmar's form reads
    bool gnu = false;        // a line in GNU's escaped form
    char* line;
    size_t line_length;
    while (next_line(text, length, &position, &line, &line_length)) {
        digest_line parsed;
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
        keep_line(count++, parsed);
        if (!parsed.tag && !algorithms[a].name_first) {
            gnu = gnu || parsed.escaped;
            one_space = one_space || (!parsed.escaped && !parsed.two_forms);
        }
    }
    two_form_rule rule = settle_file(c, count, one_space, gnu, has_crlf(text, length));
    for (size_t i = 0; i < count; i++) {
        digest_line& l = lines[i];
        if (l.two_forms && l.second == reading_gnu && rule != by_line) {
            if (rule == as_gnu)
                take_two_character_form(&l);
            l.two_forms = false;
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
