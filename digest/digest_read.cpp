// Reading one digest file by the rules that choose each line's reading: a line
// that two entries fit is decided by the other lines, or reported.
#include "digest.h"
#include <cstring>
#include "base.h"
#include "support.h"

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

// Whether a line reads in a digest file of the algorithm (context): what
// tells a UTF-16 text from a UTF-8 one whose first name begins with a mark's bytes.
static bool line_reads(char* line, size_t length, void* context)
{
    digest_line parsed;
    return parse_digest_line(*static_cast<const algorithm*>(context), line, length, &parsed) != line_bad;
}

// A line whose two readings both name entries, kept while the read decides it.
struct two_entry_line {
    digest_line line;
    size_t number;
    bool crlf;
    bool decided;   // its reading is chosen
    bool as_gnu;    // the reading chosen: GNU's
    bool recorded;
};

static void keep_pending(digest_buffers* b, const digest_line& line, size_t number, bool crlf)
{
    if (b->pending_count == b->pending_capacity) {
        size_t capacity = b->pending_capacity ? 2 * b->pending_capacity : 16;
        b->pending = static_cast<two_entry_line*>(mem_grow(b->pending, b->pending_capacity * sizeof(two_entry_line),
                                                           capacity * sizeof(two_entry_line)));
        b->pending_capacity = capacity;
    }
    b->pending[b->pending_count++] = {line, number, crlf, false, false, false};
}

// Listed by a line that decides which entry it means.
static bool taken(listed_folder* listed, const char* name, size_t length)
{
    const listed_file* file = listed_find(listed, name, length);
    return file && !file->undecided;
}

// The line as its second reading (GNU's) takes it.
static digest_line second_reading(digest_line line)
{
    take_second_reading(&line);
    return line;
}

// The kept line in the reading chosen for it.
static digest_line chosen_reading(const two_entry_line& p)
{
    digest_line l = p.line;
    if (p.as_gnu)
        take_second_reading(&l);
    l.two_forms = false;
    return l;
}

static void record_pending(listed_folder* listed, algorithm a, two_entry_line* p)
{
    listed_add(listed, a, chosen_reading(*p));
    p->recorded = true;
}

// Settles the kept lines by the names other lines take: a line one of whose
// names is taken means the other. Rounds, each deciding by the names taken
// before it, so that two copies of a line end alike, and a line decided
// may decide the next. Returns how many stay undecided.
static size_t decide_pending(digest_buffers* b, algorithm a, listed_folder* listed)
{
    size_t open = b->pending_count;
    for (bool progress = true; progress && open;) {
        progress = false;
        for (size_t i = 0; i < b->pending_count; i++) {
            two_entry_line& p = b->pending[i];
            if (p.decided)
                continue;
            digest_line gnu = second_reading(p.line);
            bool first_taken = taken(listed, p.line.name, p.line.name_length);
            if (first_taken != taken(listed, gnu.name, gnu.name_length)) {
                p.as_gnu = first_taken;
                p.decided = progress = true;
            }
        }
        for (size_t i = 0; i < b->pending_count; i++) {
            two_entry_line& p = b->pending[i];
            if (!p.decided || p.recorded)
                continue;
            record_pending(listed, a, &p);
            open--;
        }
    }
    return open;
}

// Two passes over the text, so that no line is kept apart from it: the
// first finds the bad lines, the second parses each line again and records
// it, keeping aside the lines whose readings both name entries until the
// others have taken their names. from: where this file's text begins.
static read_result read_lines(digest_buffers* b, const digest_folder& f, algorithm a, read_mode mode,
                              listed_folder* listed, size_t from, bad_line_report report, void* context,
                              digest_tail* tail, text_encoding encoding)
{
    digest_text* text = &listed->text[a];
    size_t start = from + bom_length(text->bytes + from, text->length - from);
    bool first_with_bom = start > from && algorithms[a].name_first;
    if (first_with_bom)
        start = from;  // the mark may begin the first name
    size_t position = start;
    size_t number = 0;
    char* line;
    size_t line_length;
    while (next_line(text->bytes, text->length, &position, &line, &line_length)) {
        digest_line parsed;
        line_kind kind = parse_line_at(b, a, line, line_length, false, &parsed, first_with_bom && number == 0);
        number++;
        if (kind == line_bad) {
            if (report)
                report(b->path, number, nullptr, context);
            if (mode == read_to_add)
                return read_bad_line;
        }
    }
    bool both_readings = mode != read_to_check;
    bool any = false;
    // Lines whose one reading alone names an entry, by form: the writer's form, unless names were moved.
    bool sure_first = false;
    bool sure_second = false;
    size_t first_number = 0;
    digest_line first = {};
    b->pending_count = 0;
    position = start;
    number = 0;
    while (next_line(text->bytes, text->length, &position, &line, &line_length)) {
        digest_line l;
        line_kind kind = parse_line_at(b, a, line, line_length, true, &l, first_with_bom && number == 0);
        number++;
        if (kind != line_digest)
            continue;
        if (gnu_two_forms(l)) {
            bool crlf = ends_crlf(*text, line, line_length);
            bool first_names = names_entry(b, f, l.name, l.name_length);
            bool second_names = second_names_entry(b, f, l);
            if (first_names && second_names) {
                keep_pending(b, l, number, crlf);
                continue;
            }
            sure_first = sure_first || (first_names && !second_names);
            sure_second = sure_second || (second_names && !first_names);
            // Neither names an entry (the file is gone): quillmar writes CR LF, GNU LF.
            if (first_names == second_names ? !crlf : second_names)
                take_second_reading(&l);
            l.two_forms = false;
        } else if (both_readings && l.two_forms && l.second == reading_bom) {
            add_second_reading(listed, a, l);
        }
        if (!choose_by_entry(b, f, &l))
            continue;  // a comment
        listed_add(listed, a, l);
        if (!any) {
            first = l;
            first_number = number;
        }
        any = true;
    }
    if (decide_pending(b, a, listed)) {
        for (size_t i = 0; i < b->pending_count; i++) {
            two_entry_line& p = b->pending[i];
            if (p.decided)
                continue;
            digest_line gnu = second_reading(p.line);
            if (mode == read_to_check) {
                // Nothing says which of the two it lists: neither is verified, neither new.
                two_names both = {p.line.name, p.line.name_length, gnu.name, gnu.name_length};
                if (report)
                    report(b->path, p.number, &both, context);
                listed_add_undecided(listed, a, p.line.name, p.line.name_length);
                listed_add_undecided(listed, a, gnu.name, gnu.name_length);
                continue;
            }
            // -update adds a line for the other name, which decides this one: the reading the
            // file's other lines show, when they show one form only, else the line end's. When
            // they show both, names were moved: no line is added, and the check goes on saying so.
            p.as_gnu = sure_first != sure_second ? sure_second : !p.crlf;
            p.decided = true;
            record_pending(listed, a, &p);
            if (sure_first && sure_second)
                listed_add(listed, a, p.as_gnu ? p.line : gnu);
        }
    }
    for (size_t i = 0; i < b->pending_count; i++) {
        const two_entry_line& p = b->pending[i];
        if (p.recorded && (!any || p.number < first_number)) {
            first = chosen_reading(p);
            first_number = p.number;
            any = true;
        }
    }
    if (tail) {
        *tail = tail_of(a, listed, any ? &first : nullptr);
        tail->encoding = encoding;
    }
    return read_whole;
}

read_result read_digest_file(digest_buffers* b, const digest_folder& f, algorithm a, plat_handle file,
                             read_mode mode, listed_folder* listed, bad_line_report report, void* context,
                             digest_tail* tail)
{
    digest_text* text = &listed->text[a];
    unsigned bit = 1u << a;
    // A second file of the algorithm: its text follows the first's, so that names and digests stay offsets into one.
    bool beside = (listed->present & bit) != 0;
    text_encoding encoding = text_utf8;
    size_t lines = 0;
    text_load load = load_text(beside ? &b->other : text, file, line_reads, &a, &encoding, &lines);
    size_t from = 0;
    if (beside && load == load_whole) {
        from = text->length;
        bool joined = from + 1 + b->other.length < 0x80000000u;
        if (joined) {
            if (from && text->bytes[from - 1] != '\n')
                text_append(text, "\n", 1);
            from = text->length;
            text_append(text, b->other.bytes, b->other.length);
        }
        text_release(&b->other);
        if (!joined)
            load = load_too_big;
    }
    if (load == load_unreadable)
        return read_unreadable;
    // The table is made after the UTF-16 text is let go: the two texts are held together for a while.
    if (load == load_too_big || !listed_reserve(listed, lines))
        return read_too_big;
    listed->present = static_cast<uint8_t>(listed->present | bit);
    return read_lines(b, f, a, mode, listed, from, report, context, tail, encoding);
}
