// Unit tests of the POSIX backend's paths: lexical tidying, top names and long paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "command_line.h"
#include "listed_fixture.h"
#include "listed_names.h"
#include "base.h"

namespace {

// Passes path through plat_normalize_path and returns the tidied text. Both buffers are static, so
// each call overwrites them before the result is copied out.
std::string normalized(const std::string& path)
{
    static std::vector<char> copy(string_units), dest(string_units);
    wstr_copy(copy.data(), path.c_str());  // the caller cuts the argument first
    plat_normalize_path(dest.data(), copy.data());
    return dest.data();
}

TEST(PosixPaths, DotSegmentsGoLexically)
{
    // Each case is worked out from the text alone. A ".." removes the segment before it, a ".."
    // above "/" stays at "/", and a relative path that climbs past its start keeps its ".."
    // segments: "a/../../b" gives "../b". A backslash is an ordinary byte here, not a separator.
    struct { const char* in; const char* out; } cases[] = {
        {"/backup/photos/", "/backup/photos"},
        {"/backup/photos", "/backup/photos"},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/a/../..//b/./c/", "/b/c"},
        {"a/./b//c", "a/b/c"},
        {"../x", "../x"},
        {"a/../../b", "../b"},
        {"../../a/..", "../.."},
        {"a/..", "."},
        {".", "."},
        {"./", "."},
        {"a\\b", "a\\b"},
        {"-md5/", "-md5"},
    };
    for (auto c : cases)
        EXPECT_EQ(normalized(c.in), c.out) << c.in;
}

TEST(PosixPaths, TopNameFollowsTheLastSeparator)
{
    struct { const char* path; const char* name; } cases[] = {
        {"/backup/photos", "photos"}, {"photos", "photos"}, {"/", ""}, {".", ""}, {"../..", ""}, {"a/b c", "b c"}, {"a/D:", "D:"},
    };
    for (auto c : cases)
        EXPECT_STREQ(find_top_name(c.path), c.name) << c.path;
}

TEST(PosixPaths, APathWithoutANameTakesItsFoldersName)
{
    // mkdtemp fills in the X's in place, so pattern then holds the new folder's path.
    char pattern[] = "/tmp/quillmar-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string top = std::string(pattern) + "/Photos";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", (top + "/link").c_str()), 0);
    // The working folder is saved so it can be restored once the cases have changed it.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // (working folder, path given, name): "." and ".." stay after the lexical tidying
    struct { std::string cwd, path, name; } cases[] = {
        {top + "/sub", ".", "sub"}, {top + "/sub", "..", "Photos"}, {top + "/sub", "./../sub/..", "Photos"},
        {top + "/link", ".", "sub"},  // the folder it resolves to
        {top, "/", ""},               // a root ("Root /: ..." is printed)
        {top, "gone/../..", pattern + std::string(pattern).rfind('/') + 1},
    };
    // Each case moves into its working folder first, because relative paths left after tidying are
    // resolved against it. For example, "gone/../.." tidies to "..", which from top names the
    // mkdtemp folder.
    for (auto& c : cases) {
        ASSERT_EQ(chdir(c.cwd.c_str()), 0) << c.cwd;
        std::string path = normalized(c.path);
        EXPECT_EQ(std::string(top_folder_name(path.c_str())), c.name) << c.path;
    }
    ASSERT_EQ(chdir(saved), 0);
    // Cleanup goes from the innermost entry outward, because rmdir removes only empty folders.
    unlink((top + "/link").c_str());
    rmdir((top + "/sub").c_str());
    rmdir(top.c_str());
    rmdir(pattern);
}

TEST(PosixPaths, LongPathsStayWithinTheBound)
{
    // Segments of eight bytes are added until the path passes 40000, well beyond the 32767 units a
    // bounded copy keeps. This means normalized receives a cut input and must still return a
    // result within string_bound.
    std::string deep;
    while (deep.size() < 40000)
        deep += "/abcdefg";
    std::string out = normalized(deep);
    EXPECT_LE(out.size(), string_bound);
}

TEST(PosixNames, ListedNamesMatchByteForByte)
{
    listed_folder f = {};
    list_names(&f, alg_md5, {"file7", "\xC3\xA9"}, "00000000000000000000000000000000");  // é
    EXPECT_NE(listed_find(&f, "file7", 5), nullptr);
    EXPECT_EQ(listed_find(&f, "File7", 5), nullptr);
    // É differs from é only in its second byte, so a byte-for-byte comparison finds no match.
    EXPECT_EQ(listed_find(&f, "\xC3\x89", 2), nullptr);  // É
    // This byte was never listed, so nothing is found for it.
    EXPECT_EQ(listed_find(&f, "\xff", 1), nullptr);
    listed_release(&f);
}

}  // namespace
