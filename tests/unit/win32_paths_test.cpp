// Unit tests of the Win32 backend's paths: canonical forms, relative paths, long paths.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstring>
#include <string>
#include <vector>
#include "command_line.h"
#include "listed_fixture.h"
#include "listed_names.h"
#include "base.h"
#include "platform.h"

namespace {

std::wstring normalized(const std::wstring& path)
{
    static std::vector<wchar_t> copy(string_units), dest(string_units);
    wstr_copy(copy.data(), path.c_str());  // the caller cuts the argument first
    plat_normalize_path(dest.data(), copy.data());
    return dest.data();
}

std::wstring long_form(const std::wstring& path)
{
    static std::vector<wchar_t> dest(string_units);
    to_long_path(path.c_str(), dest.data());
    return dest.data();
}

// "D:\" followed by segments of "abcdefg\" up to at least n units.
std::wstring deep_path(size_t n, const std::wstring& start = L"D:\\")
{
    std::wstring p = start;
    while (p.size() < n)
        p += L"abcdefg\\";
    return p;
}

TEST(Win32Paths, ShortPathsAreCanonicalisedAndLoseOneTrailingBackslash)
{
    struct { const wchar_t* in; const wchar_t* out; } cases[] = {
        {L"D:/Backup/Photos/", L"D:\\Backup\\Photos"},
        {L"D:\\Backup\\", L"D:\\Backup"},
        {L"D:\\Backup", L"D:\\Backup"},
        {L"D:\\", L"D:"},
        {L"D:\\a\\.\\b\\..\\c", L"D:\\a\\c"},
        {L"D:/a/./b/../../c/", L"D:\\c"},
        {L"D:\\..\\..", L"D:"},
        {L"", L""},
    };
    for (auto c : cases)
        EXPECT_EQ(normalized(c.in), c.out) << c.in;
}

// The system folder ("C:\windows\system32") as the current folder while a test runs.
struct current_folder {
    wchar_t saved[MAX_PATH * 4];
    std::wstring path, parent, drive;
    current_folder()
    {
        GetCurrentDirectoryW(MAX_PATH * 4, saved);
        wchar_t system[MAX_PATH * 4];
        SetCurrentDirectoryW(std::wstring(system, GetSystemDirectoryW(system, MAX_PATH * 4)).c_str());
        wchar_t now[MAX_PATH * 4];
        path.assign(now, GetCurrentDirectoryW(MAX_PATH * 4, now));
        parent = path.substr(0, path.rfind(L'\\'));
        drive = path.substr(0, 2);
    }
    ~current_folder() { SetCurrentDirectoryW(saved); }
};

TEST(Win32Paths, RelativePathsResolveAgainstTheCurrentFolder)
{
    // The shell's canonicalisation alone would take "a\.." to the drive's
    // root: a walk of the whole drive. A path that ends in no name ends in
    // the name of the folder it stands for.
    current_folder cur;
    ASSERT_EQ(cur.parent.find(L'\\'), 2u) << cur.path;  // two levels below the root
    ASSERT_TRUE(SetEnvironmentVariableW(L"=Q:", L"Q:\\data\\in"));  // drive Q's current folder
    struct { std::wstring in, out; } cases[] = {
        {L"a\\..", cur.path},
        {L"sub\\..\\.", cur.path},
        {L".", cur.path},
        {L"./", cur.path},
        {L"x\\..\\y", cur.path + L"\\y"},
        {L"x/../y/", cur.path + L"\\y"},
        {L"a\\b\\..", cur.path + L"\\a"},
        {L"Photos", cur.path + L"\\Photos"},
        {L"-md5/", cur.path + L"\\-md5"},
        {L"..", cur.parent},
        {L"..\\x", cur.parent + L"\\x"},
        {L"..\\..\\..\\..\\..\\x", cur.drive + L"\\x"},  // no higher than the root, as the shell goes
        {L"..\\..\\..\\..", cur.drive},
        {L"\\x\\..\\y", cur.drive + L"\\y"},
        {L"\\x\\..", cur.drive},
        {cur.drive, cur.path},
        {cur.drive + L"sub\\..", cur.path},
        {cur.drive + L"x\\..\\y", cur.path + L"\\y"},
        {L"Q:sub\\..", L"Q:\\data\\in"},
        {L"Q:..\\x", L"Q:\\data\\x"},
    };
    for (auto& c : cases)
        EXPECT_EQ(normalized(c.in), c.out) << c.in;
    SetEnvironmentVariableW(L"=Q:", nullptr);

    // A path that ends in no name takes the name of its folder; a drive's root has none.
    auto last = [](const std::wstring& p) { return p.substr(p.rfind(L'\\') + 1); };
    struct { std::wstring in, name; } names[] = {
        {L"x\\..\\y", L"y"}, {L"a\\b\\..", L"a"}, {L"a\\..", last(cur.path)}, {L"..", last(cur.parent)},
        {L".", last(cur.path)}, {L"..\\..\\..\\..", L""}, {cur.drive + L"\\", L""},
    };
    for (auto& c : names) {
        std::wstring path = normalized(c.in);
        EXPECT_EQ(std::wstring(top_folder_name(path.c_str())), c.name) << c.in;
    }

    // A long relative path is made absolute as well, its dots resolved.
    std::wstring body = deep_path(300, L"rel\\");
    EXPECT_EQ(normalized(body + L"x\\..\\.\\y"), cur.path + L"\\" + body + L"y");
}

TEST(Win32Paths, ARelativePathPastTheBoundOnceAbsoluteIsRefused)
{
    // Cut to 32767 units, the ".." segments at its end would name an ancestor
    // of the folder meant: such a path is refused, the usage text follows.
    current_folder cur;
    size_t room = string_bound - cur.path.size() - 1;  // after "<current folder>\"
    std::wstring fits = std::wstring(room - 5, L'x') + L"\\y\\..";
    std::wstring passes = L"z" + fits;
    ASSERT_EQ(fits.size(), room);
    static std::vector<wchar_t> dest(string_units);
    EXPECT_TRUE(plat_normalize_path(dest.data(), fits.c_str()));
    EXPECT_EQ(std::wstring(dest.data()), cur.path + L"\\" + std::wstring(room - 5, L'x'));
    EXPECT_FALSE(plat_normalize_path(dest.data(), passes.c_str()));

    std::wstring program = L"quillmar";
    wchar_t* argv[] = {&program[0], &passes[0]};
    bool named = false;
    refusal why;
    EXPECT_EQ(read_command_line(quillmar_program, argv, 2, dest.data(), &named, &why), command_line_refused);
    EXPECT_STREQ(why.reason, "the folder path is too long");
    argv[1] = &fits[0];
    EXPECT_EQ(read_command_line(quillmar_program, argv, 2, dest.data(), &named, &why), command_line_accepted);
}

TEST(Win32Paths, PathsOf260UnitsOrMoreKeepTheirSegments)
{
    std::wstring body = deep_path(300);  // ends in '\'
    std::wstring in = body + L"./y//";
    for (wchar_t& c : in)
        if (c == L'\\')
            c = L'/';
    std::wstring expected = body + L".\\y\\";  // slashes turned, "." kept, one '\' dropped
    EXPECT_EQ(normalized(in), expected);

    // 259 units are still canonicalised.
    std::wstring short_one = L"D:\\a\\..\\" + std::wstring(259 - 8, L'x');
    ASSERT_EQ(short_one.size(), 259u);
    EXPECT_EQ(normalized(short_one), L"D:\\" + std::wstring(259 - 8, L'x'));
}

TEST(Win32Paths, TopNameFollowsTheLastBackslash)
{
    struct { const wchar_t* path; const wchar_t* name; } cases[] = {
        {L"D:\\Backup\\Photos", L"Photos"}, {L"Photos", L"Photos"}, {L"D:", L""}, {L"\\\\?\\D:", L""},
    };
    for (auto c : cases)
        EXPECT_STREQ(find_top_name(c.path), c.name) << c.path;
}

TEST(Win32Paths, LongPathsTakeThePrefixFrom260Units)
{
    std::wstring p259 = deep_path(259).substr(0, 259);
    std::wstring p260 = deep_path(260).substr(0, 260);
    EXPECT_EQ(long_form(p259), p259);
    EXPECT_EQ(long_form(p260), L"\\\\?\\" + p260);
    EXPECT_EQ(long_form(p260).size(), 264u);

    std::wstring full = deep_path(32767).substr(0, 32767);
    EXPECT_EQ(long_form(full), L"\\\\?\\" + full.substr(0, 32763));

    // A path that already has the long form is not given a second prefix.
    EXPECT_EQ(long_form(L"\\\\?\\" + p260), L"\\\\?\\" + p260);
    // A network share takes the UNC form of the prefix.
    std::wstring share = deep_path(300, L"\\\\server\\share\\") + L"end";
    EXPECT_EQ(long_form(share), L"\\\\?\\UNC\\" + share.substr(2));
}

TEST(Win32Paths, NamesThatWin32WouldChangeTakeTheLiteralForm)
{
    // Win32 cuts trailing dots and spaces and opens devices for names such as
    // "nul": a file of that name in the tree is reached only through \\?\.
    struct { const wchar_t* path; bool literal; } cases[] = {
        {L"D:\\x\\ends.", true},     {L"D:\\x\\trail ", true},  {L"D:\\dir.\\f", true},
        {L"D:\\x\\nul", true},       {L"D:\\x\\Aux.txt", true}, {L"D:\\x\\com1", true},
        {L"D:\\x\\LPT9.log", true},  {L"D:\\con .txt", true},
        {L"D:\\x\\console", false},  {L"D:\\x\\com0", false},   {L"D:\\x\\a.b", false},
        {L"D:\\x\\.hidden", false},  {L"D:\\x\\nulls", false},  {L"D:\\a\\..\\b", false},
        {L"D:", false},               {L"..\\x", false},
    };
    for (auto c : cases)
        EXPECT_EQ(long_form(c.path), c.literal ? L"\\\\?\\" + std::wstring(c.path) : std::wstring(c.path)) << c.path;
}

TEST(Win32Paths, TheLiteralFormIsAbsoluteWithDotsResolved)
{
    wchar_t current[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, current);
    ASSERT_GT(n, 0u);
    std::wstring base(current, n);
    if (base.back() != L'\\')
        base += L'\\';
    std::wstring relative = deep_path(300, L"rel\\") + L"end";
    EXPECT_EQ(long_form(relative), L"\\\\?\\" + base + relative);
    EXPECT_EQ(long_form(L".\\sub\\ends."), L"\\\\?\\" + base + L"sub\\ends.");
    std::wstring drive = base.substr(0, 2);
    EXPECT_EQ(long_form(L"\\sub\\ends."), L"\\\\?\\" + drive + L"\\sub\\ends.");

    // A long path keeps its "." and ".." names, which the literal form would
    // take as names: they are resolved first.
    std::wstring body = deep_path(300);
    EXPECT_EQ(long_form(body + L"x\\..\\.\\y"), L"\\\\?\\" + body + L"y");
}

TEST(Win32Paths, AnEmptyPathListsNothing)
{
    // Its search pattern "\\*.*" would list the current drive's root.
    EXPECT_EQ(plat_list_open({nullptr, L"", L""}, nullptr), nullptr);
}

TEST(Win32Text, NamesConvertToUtf8WholeAtAnyLength)
{
    size_t length = 0;
    EXPECT_STREQ(plat_utf8(L"caf\u00e9", &length), "caf\xc3\xa9");
    EXPECT_EQ(length, 5u);
    // A surrogate pair is one character of four bytes.
    EXPECT_STREQ(plat_utf8(L"\xd83d\xde00", &length), "\xf0\x9f\x98\x80");
    std::wstring wide(40000, L'\u00e9');
    std::string utf8 = plat_utf8(wide.c_str(), &length);
    EXPECT_EQ(length, 80000u);
    EXPECT_EQ(utf8.size(), 80000u);
}

TEST(Win32Text, UsageNamesTheExeAndADriveFolder)
{
    EXPECT_STREQ(plat_program_suffix(), ".exe");
    EXPECT_STREQ(plat_example_folder(), "D:\\Backup");
}

TEST(Win32Text, ListedNamesMatchAsTheFileSystemComparesThem)
{
    listed_folder f = {};
    // été, and a name that is no UTF-8
    list_names(&f, alg_md5, {"file7", "\xC3\xA9t\xC3\xA9", "\xff"}, "00000000000000000000000000000000");
    EXPECT_NE(listed_find(&f, "File7", 5), nullptr);
    EXPECT_NE(listed_find(&f, "FILE7", 5), nullptr);
    EXPECT_NE(listed_find(&f, "\xC3\x89T\xC3\x89", 5), nullptr);  // ÉTÉ
    EXPECT_EQ(listed_find(&f, "file", 4), nullptr);
    EXPECT_NE(listed_find(&f, "\xff", 1), nullptr);
    EXPECT_EQ(listed_find(&f, "\xfe", 1), nullptr);
    EXPECT_EQ(f.count, 3u);
    list_names(&f, alg_sfv, {"FILE7"}, "12345678");
    EXPECT_EQ(f.count, 3u) << "one file, listed in two cases";
    listed_release(&f);
}

}  // namespace
