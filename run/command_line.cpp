#include "command_line.h"
#include <cstdio>
#include "algorithms.h"
#include "base.h"
#include "support.h"

const char banner_text[] = "quillmar 1.0.1.1 (2022)\n";

static const char* const usage_tail[] = {
    "\n",
    "Options:\n",
    "   -sfv\n",
    "   -md5\n",
    "   -sha1\n",
    "   -sha256\n",
    "   -sha512\n",
    "      Specify hash algorithms.\n",
    "      Default is: -sfv -md5 -sha1 -sha256\n",
    "\n",
    "   -bufsize <size>\n",
    "      Specify buffer size in bytes\n",
    "      Default is: -bufsize 8388608\n",
    "\n",
    "   -nosubfolders\n",
    "      Ignore subfolders\n",
    "      Default is to recurse subfolders.\n",
    "\n",
    "   -update\n",
    "      Add lines for files the digest files do not list yet\n",
    "      Default is to leave digest files with content alone.\n",
    "\n",
    "   --version\n",
    "      Print the program's name and version\n",
    "\n",
};

void print_usage(int code)
{
    fputs(plat_usage_head(), stdout);
    for (const char* text : usage_tail)
        fputs(text, stdout);
    fatal_stop(code);
}

static unsigned fold(unsigned c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool is_option(const pchar* argument, const char* option)
{
    if (argument[0] != '-' && argument[0] != '/')
        return false;
    const pchar* a = argument + 1;
    for (; *option; a++, option++)
        if (fold(static_cast<unsigned>(*a)) != static_cast<unsigned char>(*option))
            return false;
    return *a == 0;
}

static int32_t to_int32(long long value)
{
    if (value > 2147483647LL)
        return 2147483647;
    if (value < -2147483647LL - 1)
        return -2147483647 - 1;
    return static_cast<int32_t>(value);
}

enum option_result { option_none, option_taken, option_refused, option_help, option_version };

// -h, -? and --help (also /h and /?) ask for the usage text.
static bool is_help(const pchar* argument)
{
    bool long_form = argument[0] == '-' && is_option(argument + 1, "help") && argument[1] == '-';
    return long_form || is_option(argument, "h") || is_option(argument, "?");
}

// Takes argv[*i] as one of the shared options into settings, moving *i past
// a -bufsize value.
static option_result take_option(pchar** argv, int count, int* i, bool* algorithm_named)
{
    const pchar* argument = argv[*i];
    for (const algorithm_info& info : algorithms) {
        if (is_option(argument, info.option)) {
            settings.*info.opt = true;
            *algorithm_named = true;
            return option_taken;
        }
    }
    if (is_option(argument, "bufsize")) {
        if (*i + 1 >= count)
            return option_refused;
        settings.opt_bufsize = to_int32(plat_to_integer(argv[++*i]));
        return option_taken;
    }
    if (is_option(argument, "s") || is_option(argument, "nosubfolders")) {
        settings.opt_recurse = false;
        return option_taken;
    }
    if (is_help(argument))
        return option_help;
    if (argument[0] == '-' && argument[1] == '-' && is_option(argument + 1, "version"))
        return option_version;
    return option_none;
}

// A word that looks like an option: '-' and at least one more character.
static bool looks_like_option(const pchar* argument)
{
    return argument[0] == '-' && argument[1] != 0;
}

command_line_result read_command_line(pchar** argv, int count, pchar* top_path, const char* extra,
                                      bool* extra_on, bool* algorithm_named, const pchar** unknown)
{
    *algorithm_named = false;
    *unknown = nullptr;
    bool path_taken = false;
    const pchar* path_argument = nullptr;
    bool refused = false;
    bool help = false;
    bool version = false;
    // A refusal does not end the loop: a help option after it still counts.
    for (int i = 1; i < count; i++) {
        option_result option = take_option(argv, count, &i, algorithm_named);
        if (option == option_help)
            help = true;
        if (option == option_version)
            version = true;
        if (option == option_refused)
            refused = true;
        if (option != option_none)
            continue;
        if (extra && is_option(argv[i], extra)) {
            *extra_on = true;
            continue;
        }
        // A second path is mostly a mistyped option beside the folder.
        if (path_taken && !*unknown)
            *unknown = looks_like_option(path_argument) ? path_argument
                       : looks_like_option(argv[i])     ? argv[i]
                                                        : nullptr;
        // A longer path would be cut short, and might then name another folder.
        if (path_taken || wstr_length(argv[i]) > string_bound) {
            refused = true;
            continue;
        }
        path_argument = argv[i];
        pchar* copy = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
        wstr_copy(copy, argv[i]);
        if (!plat_normalize_path(top_path, copy))
            refused = true;
        mem_free(copy);
        path_taken = true;
    }
    if (help)
        return command_line_help;
    if (version)
        return command_line_version;
    // A zero-byte read would hash every file as empty input.
    if (refused || !path_taken || settings.opt_bufsize == 0)
        return command_line_refused;
    return command_line_accepted;
}

void refuse_command_line(const pchar* unknown, void (*print)(int code))
{
    if (unknown)
        print_note("unknown option '%s'", printable_name(unknown));
    print(2);
    fatal_stop(2);  // print ends the process; this only tells the compiler
}

void parse_command_line(pchar** argv, int count, pchar* top_path)
{
    bool algorithm_named;
    const pchar* unknown;
    command_line_result result =
        read_command_line(argv, count, top_path, "update", &settings.opt_update, &algorithm_named, &unknown);
    if (result == command_line_help)
        print_usage(0);
    if (result == command_line_version)
        fatal_stop(0);  // the banner, printed first, is the answer
    if (result == command_line_refused)
        refuse_command_line(unknown, print_usage);
    if (!algorithm_named) {
        settings.opt_sfv = settings.opt_md5 = settings.opt_sha1 = settings.opt_sha256 = true;
    }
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
