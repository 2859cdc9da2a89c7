// The option table of both programs, the reading of a command line by it, the usage texts, and the top folder's name.
#include "command_line.h"
#include <cstdio>
#include "algorithms.h"
#include "base.h"
#include "support.h"

const program_info quillmar_program = {program_quillmar, "quillmar", "quillmar 1.0.1.1 (2022)\n", 0x0F};
const program_info check_program = {program_check, "quillmar-check", "quillmar-check 1.0.1.1 (2022)\n", 0x1F};

enum option_effect { take_algorithm, take_bufsize, take_no_recurse, take_switch, ask_help, ask_version };

// How an option may be written: "-name" or "/name" (a letter); also "--name"
// (a word); or "--name" alone (--help, --version).
enum option_forms { forms_short, forms_any, forms_long };

const uint32_t for_quillmar = 1u << program_quillmar;
const uint32_t for_check = 1u << program_check;
const uint32_t for_both = for_quillmar | for_check;

struct option_row {
    const char* name;                   // null for take_algorithm: each algorithm's own option
    option_effect effect;
    option_forms forms;
    uint32_t programs;                  // the programs that take it
    bool run_settings::*flag;           // take_switch: what it switches on
    const char* shown;                  // its line in the usage text ("" for the algorithms' own); null: none
    const char* about[program_count];   // the lines below it, each ended by '\n'; null: none
};

// In the order of the usage texts.
static const option_row options[] = {
    {nullptr, take_algorithm, forms_any, for_both, nullptr, "",
     {"Specify hash algorithms.\nDefault is: -sfv -md5 -sha1 -sha256\n",
      "Specify digest files to check.\nDefault is every one found: -sfv -md5 -sha1 -sha256 -sha512\n"}},
    {"bufsize", take_bufsize, forms_any, for_both, nullptr, "-bufsize <size>",
     {"Specify buffer size in bytes\nDefault is: -bufsize 8388608\n",
      "Specify buffer size in bytes\nDefault is: -bufsize 8388608\n"}},
    {"s", take_no_recurse, forms_short, for_both, nullptr, nullptr, {nullptr, nullptr}},
    {"nosubfolders", take_no_recurse, forms_any, for_both, nullptr, "-nosubfolders",
     {"Ignore subfolders\nDefault is to recurse subfolders.\n", "Ignore subfolders\nDefault is to recurse subfolders.\n"}},
    {"update", take_switch, forms_any, for_quillmar, &run_settings::opt_update, "-update",
     {"Add lines for files the digest files do not list yet\nDefault is to leave digest files with content alone.\n",
      nullptr}},
    {"quiet", take_switch, forms_any, for_check, &run_settings::opt_quiet, "-quiet",
     {nullptr, "Print no line for a file that checks out\nDefault is to print every file.\n"}},
    {"version", ask_version, forms_long, for_both, nullptr, "--version",
     {"Print the program's name and version\n", "Print the program's name and version\n"}},
    {"help", ask_help, forms_long, for_both, nullptr, nullptr, {nullptr, nullptr}},
    {"h", ask_help, forms_short, for_both, nullptr, nullptr, {nullptr, nullptr}},
    {"?", ask_help, forms_short, for_both, nullptr, nullptr, {nullptr, nullptr}},
};

// Writes text to out with each of its lines indented by indent.
static void put_indented(FILE* out, const char* indent, const char* text)
{
    while (*text) {
        fputs(indent, out);
        const char* end = text;
        while (*end && *end != '\n')
            end++;
        fwrite(text, 1, static_cast<size_t>(end - text), out);
        fputc('\n', out);
        text = *end ? end + 1 : end;
    }
}

void write_usage(const program_info& program, FILE* out)
{
    const char* suffix = plat_program_suffix();
    fprintf(out, "Usage: %s%s [options] <path>\nExample: %s%s -sha256 \"%s\"\n\nOptions:\n", program.name, suffix,
            program.name, suffix, plat_example_folder());
    for (const option_row& row : options) {
        if (!(row.programs & (1u << program.id)) || !row.shown)
            continue;
        if (row.effect == take_algorithm)
            for (const algorithm_info& info : algorithms)
                fprintf(out, "   -%s\n", info.option);
        else
            fprintf(out, "   %s\n", row.shown);
        if (row.about[program.id]) {
            put_indented(out, "      ", row.about[program.id]);
            fputc('\n', out);
        }
    }
}

void print_usage(const program_info& program, int code)
{
    // Asked for, the usage text is the answer; after a refusal, it explains it.
    write_usage(program, code == 0 ? stdout : stderr);
    fatal_stop(code);
}

static unsigned fold(unsigned c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Where word goes on after name, ASCII letters compared without case; null
// when word does not begin with name.
static const pchar* after_name(const pchar* word, const char* name)
{
    for (; *name; word++, name++)
        if (fold(static_cast<unsigned>(*word)) != static_cast<unsigned char>(*name))
            return nullptr;
    return word;
}

bool is_option(const pchar* argument, const char* option)
{
    if (argument[0] != '-' && argument[0] != '/')
        return false;
    const pchar* rest = after_name(argument + 1, option);
    return rest && *rest == 0;
}

// True when argument writes name in one of the row's forms; for -bufsize
// also "--bufsize=<size>", *value then pointing at the size.
static bool written_as(const option_row& row, const pchar* argument, const char* name, const pchar** value)
{
    bool long_form = argument[0] == '-' && argument[1] == '-';
    if (row.forms == forms_short || (row.forms == forms_any && !long_form))
        return is_option(argument, name);
    const pchar* rest = long_form ? after_name(argument + 2, name) : nullptr;
    if (rest && *rest == '=' && row.effect == take_bufsize) {
        *value = rest + 1;
        return true;
    }
    return rest && *rest == 0;
}

// The row of program's options that argument writes, with the algorithm it
// names for take_algorithm and a value written into it; null when it is no
// option of program's.
static const option_row* find_option(const program_info& program, const pchar* argument, int* algorithm_index,
                                     const pchar** value)
{
    for (const option_row& row : options) {
        if (!(row.programs & (1u << program.id)))
            continue;
        if (row.effect != take_algorithm) {
            if (written_as(row, argument, row.name, value))
                return &row;
            continue;
        }
        for (int k = 0; k < alg_count; k++) {
            if (written_as(row, argument, algorithms[k].option, value)) {
                *algorithm_index = k;
                return &row;
            }
        }
    }
    return nullptr;
}

// Why a -bufsize value is refused; "%s" stands for the value.
static const char no_size[] = "'%s' is no size for -bufsize: give bytes, or a number followed by k, M or G";
static const char small_size[] = "'%s' is too small for -bufsize: 1 byte at least";
static const char large_size[] = "'%s' is too large for -bufsize: 2147483647 bytes at most";

// Reads a -bufsize value: ASCII digits, then k, M or G (either case) for
// KiB, MiB or GiB; returns why it is refused, or null with *size set.
static const char* read_size(const pchar* text, int32_t* size)
{
    const uint64_t largest = 2147483647;
    uint64_t value = 0;
    const pchar* p = text;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > largest)
            value = largest + 1;  // too large whatever follows: stop growing
    }
    if (p == text)
        return no_size;
    unsigned shift = 0;
    unsigned suffix = fold(static_cast<unsigned>(*p));
    if (suffix == 'k' || suffix == 'm' || suffix == 'g') {
        shift = suffix == 'k' ? 10 : suffix == 'm' ? 20 : 30;
        p++;
    }
    if (*p)
        return no_size;
    value <<= shift;
    if (value == 0)
        return small_size;
    if (value > largest)
        return large_size;
    *size = static_cast<int32_t>(value);
    return nullptr;
}

// A word that looks like an option: '-' and at least one more character.
static bool looks_like_option(const pchar* argument)
{
    return argument[0] == '-' && argument[1] != 0;
}

// Keeps the first reason a line is refused for.
static void refuse(refusal* why, const char* reason, const pchar* word)
{
    if (!why->reason) {
        why->reason = reason;
        why->word = word;
    }
}

command_line_result read_command_line(const program_info& program, pchar** argv, int count, pchar* top_path,
                                      bool* algorithm_named, refusal* why)
{
    *algorithm_named = false;
    *why = refusal{nullptr, nullptr};
    const pchar* path_argument = nullptr;
    bool help = false;
    bool version = false;
    // A refusal does not end the loop: a help option after it still counts.
    for (int i = 1; i < count; i++) {
        int algorithm_index = 0;
        const pchar* value = nullptr;
        const option_row* row = find_option(program, argv[i], &algorithm_index, &value);
        if (row) {
            switch (row->effect) {
            case take_algorithm:
                settings.*algorithms[algorithm_index].opt = true;
                *algorithm_named = true;
                break;
            case take_bufsize:
                // The next word is the size, whatever it holds: "-bufsize -h" is no help.
                if (!value && i + 1 < count)
                    value = argv[++i];
                if (!value) {
                    refuse(why, "-bufsize needs a size", nullptr);
                } else if (const char* reason = read_size(value, &settings.opt_bufsize)) {
                    refuse(why, reason, value);
                }
                break;
            case take_no_recurse:
                settings.opt_recurse = false;
                break;
            case take_switch:
                settings.*row->flag = true;
                break;
            case ask_help:
                help = true;
                break;
            case ask_version:
                version = true;
                break;
            }
            continue;
        }
        if (path_argument) {
            // A second path is mostly a mistyped option beside the folder.
            if (looks_like_option(path_argument))
                refuse(why, "unknown option '%s'", path_argument);
            else if (looks_like_option(argv[i]))
                refuse(why, "unknown option '%s'", argv[i]);
            else
                refuse(why, "more than one folder given: '%s'", argv[i]);
            continue;
        }
        path_argument = argv[i];
        // A longer path would be cut short, and might then name another folder.
        if (wstr_length(argv[i]) > string_bound) {
            refuse(why, "the folder path is too long", nullptr);
            continue;
        }
        pchar* copy = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
        wstr_copy(copy, argv[i]);
        if (!plat_normalize_path(top_path, copy))
            refuse(why, "the folder path is too long", nullptr);
        mem_free(copy);
    }
    if (help)
        return command_line_help;
    if (version)
        return command_line_version;
    if (!path_argument)
        refuse(why, "no folder given", nullptr);
    return why->reason ? command_line_refused : command_line_accepted;
}

void parse_command_line(const program_info& program, pchar** argv, int count, pchar* top_path)
{
    bool algorithm_named;
    refusal why;
    command_line_result result = read_command_line(program, argv, count, top_path, &algorithm_named, &why);
    if (result == command_line_help)
        print_usage(program, 0);
    if (result == command_line_version)
        fatal_stop(0);  // the banner, printed first, is the answer
    if (result == command_line_refused) {
        print_note(why.reason, why.word ? printable_name(why.word) : "");
        print_usage(program, 2);
    }
    if (!algorithm_named)
        for (int k = 0; k < alg_count; k++)
            settings.*algorithms[k].opt = (program.default_algorithms >> k) & 1u;
}

const pchar* find_top_name(const pchar* top_path)
{
    const pchar* name = top_path;
    for (const pchar* p = top_path; *p; p++)
        if (*p == path_separator)
            name = p + 1;
    // "." and ".." name no folder of their own: no digest file may be called "..sfv";
    // nor may a drive's root hold one named after the drive.
    if ((name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) || plat_is_drive(name))
        return name + wstr_length(name);
    return name;
}

const pchar* top_folder_name(const pchar* top_path)
{
    const pchar* name = find_top_name(top_path);
    if (name[0] || !top_path[0])
        return name;
    const pchar* resolved = plat_folder_name(top_path);
    if (!resolved)
        return name;
    if (!resolved[0])  // a drive "D:" shown as its root "D:\"
        printf("Root %s%s: its own files get no digest files\n", printable_name(top_path),
               plat_is_drive(top_path) ? "\\" : "");
    return resolved;
}
