// Unit tests of the command line: accepted lines and their settings, refused lines and their reasons, both usage texts.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include "command_line.h"
#include "base.h"

namespace {

typedef std::basic_string<pchar> pstring;

pstring native(const std::string& s)
{
    return pstring(s.begin(), s.end());
}

// The argument as the folder path: normalised (on Windows also made absolute).
pstring normalized(const std::string& s)
{
    static std::vector<pchar> copy(string_units), dest(string_units);
    wstr_copy(copy.data(), native(s).c_str());
    plat_normalize_path(dest.data(), copy.data());
    return dest.data();
}

struct parsed {
    run_settings settings;
    pstring top_path;
};

// Runs parse_command_line over the program's name followed by args.
parsed parse(const std::vector<std::string>& args, const program_info& program = quillmar_program)
{
    std::vector<pstring> strings{native(program.name)};
    for (const std::string& a : args)
        strings.push_back(native(a));
    std::vector<pchar*> argv;
    for (pstring& s : strings)
        argv.push_back(&s[0]);
    static std::vector<pchar> top(string_units);
    settings = run_settings();
    top[0] = 0;
    parse_command_line(program, argv.data(), static_cast<int>(argv.size()), top.data());
    return {settings, pstring(top.data())};
}

std::string algorithms_of(const run_settings& s)
{
    std::string out;
    if (s.opt_sfv) out += "sfv ";
    if (s.opt_md5) out += "md5 ";
    if (s.opt_sha1) out += "sha1 ";
    if (s.opt_sha256) out += "sha256 ";
    if (s.opt_sha512) out += "sha512 ";
    return out;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const std::string& a : args)
        out += (out.empty() ? "" : " ") + a.substr(0, 40);
    return out;
}

TEST(CommandLine, AcceptedLinesGiveTheirSettings)
{
    struct { std::vector<std::string> args; std::string algs; int32_t bufsize; bool recurse; std::string path; } cases[] = {
        {{"x"}, "sfv md5 sha1 sha256 ", 8388608, true, "x"},
        {{"-sha512", "x"}, "sha512 ", 8388608, true, "x"},
        {{"x", "-SHA256", "/Sha256", "-sha256"}, "sha256 ", 8388608, true, "x"},
        {{"/md5", "-SFV", "x", "/sha1"}, "sfv md5 sha1 ", 8388608, true, "x"},
        {{"-s", "x"}, "sfv md5 sha1 sha256 ", 8388608, false, "x"},
        {{"/S", "x"}, "sfv md5 sha1 sha256 ", 8388608, false, "x"},
        {{"x", "-NoSubFolders"}, "sfv md5 sha1 sha256 ", 8388608, false, "x"},
        {{"-sha"}, "sfv md5 sha1 sha256 ", 8388608, true, "-sha"},
        {{"---sfv"}, "sfv md5 sha1 sha256 ", 8388608, true, "---sfv"},
        {{"--s"}, "sfv md5 sha1 sha256 ", 8388608, true, "--s"},  // a letter has no long form
        // The long forms: a word after "--", the size after '=' or as the next argument.
        {{"--sfv", "x", "--SHA512"}, "sfv sha512 ", 8388608, true, "x"},
        {{"--nosubfolders", "x"}, "sfv md5 sha1 sha256 ", 8388608, false, "x"},
        {{"--bufsize=4096", "x"}, "sfv md5 sha1 sha256 ", 4096, true, "x"},
        {{"--BufSize", "4096", "x"}, "sfv md5 sha1 sha256 ", 4096, true, "x"},
        // Sizes: bytes, or KiB, MiB and GiB by k, M and G in either case.
        {{"-bufsize", "1048576", "x"}, "sfv md5 sha1 sha256 ", 1048576, true, "x"},
        {{"-bufsize", "64k", "x"}, "sfv md5 sha1 sha256 ", 65536, true, "x"},
        {{"-bufsize", "64K", "x"}, "sfv md5 sha1 sha256 ", 65536, true, "x"},
        {{"/bufsize", "1M", "x"}, "sfv md5 sha1 sha256 ", 1048576, true, "x"},
        {{"--bufsize=3m", "x"}, "sfv md5 sha1 sha256 ", 3145728, true, "x"},
        {{"-bufsize", "1G", "x"}, "sfv md5 sha1 sha256 ", 1073741824, true, "x"},
        {{"-bufsize", "2147483647", "x"}, "sfv md5 sha1 sha256 ", 2147483647, true, "x"},
        {{"-bufsize", "2047M", "x"}, "sfv md5 sha1 sha256 ", 2146435072, true, "x"},
        {{"-bufsize", "007", "x"}, "sfv md5 sha1 sha256 ", 7, true, "x"},
        {{"-bufsize", "1", "-BUFSIZE", "2", "x"}, "sfv md5 sha1 sha256 ", 2, true, "x"},
    };
    for (auto& c : cases) {
        parsed p = parse(c.args);
        std::string where = joined(c.args);
        EXPECT_EQ(algorithms_of(p.settings), c.algs) << where;
        EXPECT_EQ(p.settings.opt_bufsize, c.bufsize) << where;
        EXPECT_EQ(p.settings.opt_recurse, c.recurse) << where;
        EXPECT_EQ(p.top_path, normalized(c.path)) << where;
    }
}

// The usage text as the program writes it.
std::string usage_of(const program_info& program)
{
    FILE* f = tmpfile();
    write_usage(program, f);
    std::string text(static_cast<size_t>(ftell(f)), '\0');
    rewind(f);
    size_t got = fread(&text[0], 1, text.size(), f);
    fclose(f);
    text.resize(got);
    return text;
}

TEST(CommandLine, EachProgramHasItsOwnUsageText)
{
    std::string exe = plat_program_suffix();
    std::string example = plat_example_folder();
    std::string algorithms = "\nOptions:\n   -sfv\n   -md5\n   -sha1\n   -sha256\n   -sha512\n";
    std::string shared = "   -bufsize <size>\n      Specify buffer size in bytes\n      Default is: -bufsize 8388608\n\n"
                         "   -nosubfolders\n      Ignore subfolders\n      Default is to recurse subfolders.\n\n";
    std::string version = "   --version\n      Print the program's name and version\n\n";
    struct { const program_info* program; std::string text; } cases[] = {
        {&quillmar_program,
         "Usage: quillmar" + exe + " [options] <path>\nExample: quillmar" + exe + " -sha256 \"" + example + "\"\n" +
             algorithms + "      Specify hash algorithms.\n      Default is: -sfv -md5 -sha1 -sha256\n\n" + shared +
             "   -update\n      Add lines for files the digest files do not list yet\n"
             "      Default is to leave digest files with content alone.\n\n" + version},
        {&check_program,
         "Usage: quillmar-check" + exe + " [options] <path>\nExample: quillmar-check" + exe + " -sha256 \"" + example +
             "\"\n" + algorithms +
             "      Specify digest files to check.\n      Default is every one found: -sfv -md5 -sha1 -sha256 -sha512\n\n" +
             shared + "   -quiet\n      Print no line for a file that checks out\n      Default is to print every file.\n\n" +
             version},
    };
    for (auto& c : cases)
        EXPECT_EQ(usage_of(*c.program), c.text) << c.program->name;
}

TEST(CommandLine, EachProgramTakesItsOwnOptionsAndDefaults)
{
    // (program, arguments, algorithms, -update, -quiet, path): the other program's
    // switch is a word like any other, here the folder path.
    struct { const program_info* program; std::vector<std::string> args; std::string algs; bool update, quiet; std::string path; } cases[] = {
        {&quillmar_program, {"x"}, "sfv md5 sha1 sha256 ", false, false, "x"},
        {&check_program, {"x"}, "sfv md5 sha1 sha256 sha512 ", false, false, "x"},
        {&check_program, {"-MD5", "x"}, "md5 ", false, false, "x"},
        {&quillmar_program, {"/Update", "x"}, "sfv md5 sha1 sha256 ", true, false, "x"},
        {&check_program, {"-QUIET", "x"}, "sfv md5 sha1 sha256 sha512 ", false, true, "x"},
        {&quillmar_program, {"-quiet"}, "sfv md5 sha1 sha256 ", false, false, "-quiet"},
        {&check_program, {"-update"}, "sfv md5 sha1 sha256 sha512 ", false, false, "-update"},
        {&quillmar_program, {"x", "--UPDATE"}, "sfv md5 sha1 sha256 ", true, false, "x"},
        {&check_program, {"--quiet", "--sha1", "x"}, "sha1 ", false, true, "x"},
        {&check_program, {"--update"}, "sfv md5 sha1 sha256 sha512 ", false, false, "--update"},
    };
    for (auto& c : cases) {
        parsed p = parse(c.args, *c.program);
        std::string where = std::string(c.program->name) + " " + c.args.front();
        EXPECT_EQ(algorithms_of(p.settings), c.algs) << where;
        EXPECT_EQ(p.settings.opt_update, c.update) << where;
        EXPECT_EQ(p.settings.opt_quiet, c.quiet) << where;
        EXPECT_EQ(p.top_path, normalized(c.path)) << where;
    }
}

TEST(CommandLineDeathTest, RefusedLinesSayWhyThenTheUsageTextOnStandardError)
{
    // On Windows a relative path is made absolute: the current folder's path comes before it.
    size_t before = normalized("a").size() - 1;
    const std::string no_size = "' is no size for -bufsize: give bytes, or a number followed by k, M or G";
    const std::string too_small = "' is too small for -bufsize: 1 byte at least";
    const std::string too_large = "' is too large for -bufsize: 2147483647 bytes at most";
    // (arguments, the reason on standard error; the usage text follows it there, exit code 2)
    struct { std::vector<std::string> args; std::string reason; } cases[] = {
        {{}, "no folder given"},
        {{"-sha1", "-nosubfolders"}, "no folder given"},
        {{"x", "-bufsize"}, "-bufsize needs a size"},
        {{"x", "--bufsize"}, "-bufsize needs a size"},
        {{"x", "y"}, "more than one folder given: 'y'"},
        {{"-md5", "x", "-s", "y"}, "more than one folder given: 'y'"},
        {{"-", "y"}, "more than one folder given: 'y'"},
        // A second path that begins with '-' is mostly a mistyped option beside the folder.
        {{"-sha3", "x"}, "unknown option '-sha3'"},
        {{"x", "--md6"}, "unknown option '--md6'"},
        {{"-md5", "x", "-s", "-SHA"}, "unknown option '-SHA'"},
        {{"--sfv", "-x", "y"}, "unknown option '-x'"},
        {{"x", "-update=1"}, "unknown option '-update=1'"},
        // A size is never cut short in silence.
        {{"-bufsize", "abc", "x"}, "'abc" + no_size},
        {{"-bufsize", "1e6", "x"}, "'1e6" + no_size},
        {{"-bufsize", "64kb", "x"}, "'64kb" + no_size},
        {{"-bufsize", "1.5M", "x"}, "'1.5M" + no_size},
        {{"-bufsize", " 12", "x"}, "' 12" + no_size},
        {{"-bufsize", "-1", "x"}, "'-1" + no_size},
        {{"--bufsize=", "x"}, "'" + no_size},
        {{"-bufsize", "k", "x"}, "'k" + no_size},
        {{"-bufsize", "5", "-bufsize", "junk", "x"}, "'junk" + no_size},
        // The next argument is the size, whatever it holds: an option there is no option.
        {{"-bufsize", "-sha1", "x"}, "'-sha1" + no_size},
        {{"-bufsize", "-h", "-bufsize", "9", "x"}, "'-h" + no_size},
        {{"-bufsize", "--version", "x"}, "'--version" + no_size},
        {{"-bufsize", "0", "x"}, "'0" + too_small},
        {{"--bufsize=0k", "x"}, "'0k" + too_small},
        {{"-bufsize", "2147483648", "x"}, "'2147483648" + too_large},
        {{"-bufsize", "2G", "x"}, "'2G" + too_large},
        {{"-bufsize", "99999999999999999999999999", "x"}, "'99999999999999999999999999" + too_large},
        // The first reason is the one said.
        {{"-bufsize", "0", "x", "y"}, "'0" + too_small},
        // A path longer than any path: cut short, "t" and 33,000 separators and "sub"
        // would name "t" instead.
        {{"t" + std::string(33000, static_cast<char>(path_separator)) + "sub"}, "the folder path is too long"},
        {{std::string(32768, 'a')}, "the folder path is too long"},
        // Absolute, one unit longer than any path: cut short, its ".." would name the current folder.
        {{std::string(string_bound - before - 2, 'a') + static_cast<char>(path_separator) + ".."},
         "the folder path is too long"},
    };
    for (auto& c : cases)
        EXPECT_EXIT(parse(c.args), testing::ExitedWithCode(2), "^quillmar: " + c.reason + "\nUsage: quillmar")
            << joined(c.args);
    // The longest path there can be is taken.
    EXPECT_EQ(parse({std::string(string_bound - before, 'a')}).top_path.size(), string_bound);
}

TEST(CommandLineDeathTest, HelpAnywhereEndsInTheUsageTextWithCodeZero)
{
    std::vector<std::vector<std::string>> cases = {
        {"-h"},
        {"/?"},
        {"--help"},
        {"--HELP", "x"},
        {"/H", "-sha1", "x"},
        {"-?", "-bufsize"},
        {"x", "y", "-h"},
        {"-bufsize", "0", "x", "/?"},
        {"--bufsize=abc", "--help"},
    };
    // The usage text asked for goes to standard output: nothing on standard error.
    for (auto& args : cases)
        EXPECT_EXIT(parse(args), testing::ExitedWithCode(0), "^$") << args.front();
}

TEST(CommandLineDeathTest, VersionAnywhereEndsWithCodeZeroAndNoUsageText)
{
    std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"--VERSION", "x"},
        {"x", "y", "--version"},
        {"-bufsize", "0", "x", "--Version"},
    };
    for (auto& args : cases)
        EXPECT_EXIT(parse(args), testing::ExitedWithCode(0), "^$") << args.front();
}

TEST(CommandLine, HelpLookalikesAreNoHelp)
{
    // Not help (nor the version): taken as the folder.
    struct { std::vector<std::string> args; std::string path; } cases[] = {
        {{"-help"}, "-help"},
        {{"---help"}, "---help"},
        {{"-/help"}, "-/help"},
        {{"-hh"}, "-hh"},
        {{"-version"}, "-version"},
        {{"/version"}, "/version"},
        {{"---version"}, "---version"},
    };
    // The folder as this system normalises it when given alone ('/' is a separator on Windows).
    for (auto& c : cases)
        EXPECT_EQ(parse(c.args).top_path, parse({c.path}).top_path) << c.args.front();
}

TEST(CommandLine, OptionsMatchWholeWordsAndFoldOnlyAsciiCase)
{
    EXPECT_TRUE(is_option(NT("-SHA1"), "sha1"));
    EXPECT_TRUE(is_option(NT("/sHa1"), "sha1"));
    EXPECT_FALSE(is_option(NT("-sha1x"), "sha1"));
    EXPECT_FALSE(is_option(NT("-sha"), "sha1"));
    EXPECT_FALSE(is_option(NT("sha1"), "sha1"));
    EXPECT_FALSE(is_option(NT("\\sha1"), "sha1"));
    // 0x8D folded by "- 0x20" would become 'm'; only A to Z fold.
    pchar odd[] = {'-', static_cast<pchar>(0x8D), 'd', '5', 0};
    EXPECT_FALSE(is_option(odd, "md5"));
}

}  // namespace
