// Unit tests of the status line's layout.
#include <gtest/gtest.h>
#include <string>
#include "progress.h"

namespace {

struct format_case {
    const char* name;
    uint64_t done, size, speed;
    uint32_t columns;
    const char* line;
};

const format_case cases[] = {
    {"disk.img", 512, 2048, 3u << 20, 80, "disk.img  25%  512 B / 2.0 KiB  3 MiB/s"},
    {"disk.img", 3u << 30, 40ull << 30, 1000, 80, "disk.img  7%  3.0 GiB / 40.0 GiB  0 KiB/s"},
    // A file that grew while it was read: what was read is its size.
    {"grown", 4096, 1024, 4096, 80, "grown  100%  4.0 KiB / 4.0 KiB  4 KiB/s"},
    // 33 columns leave 32: the tail takes 25, the name 7 with its "...".
    {"abcdefghijklmnop", 1, 2, 0, 33, "abcd...  50%  1 B / 2 B  0 KiB/s"},
    // Characters of three bytes count two columns and are never split.
    {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac", 1, 2, 0, 33,
     "\xe6\x97\xa5\xe6\x9c\xac...  50%  1 B / 2 B  0 KiB/s"},
    // Counted in display cells: a combining mark takes none, a euro sign one, an emoji two (7 for the
    // name: 4 and its "...").
    {"e\xcc\x81\xe2\x82\xac\xf0\x9f\x98\x80" "abcdefghij", 1, 2, 0, 33,
     "e\xcc\x81\xe2\x82\xac\xf0\x9f\x98\x80" "...  50%  1 B / 2 B  0 KiB/s"},
    // Stray bytes of a name that is no UTF-8 take one column each.
    {"\x80\x80\x80\xff\xff\xff\xff\xff\xff", 1, 2, 0, 33, "\x80\x80\x80\xff...  50%  1 B / 2 B  0 KiB/s"},
    // No room for a name: the tail alone, cut to the width.
    {"disk.img", 1, 2, 0, 12, "50%  1 B / "},
    {"disk.img", 1, 2, 0, 1, ""},
    {"disk.img", 1, 2, 0, 0, ""},
};

TEST(Progress, FormatsTheLineWithinTheWidth)
{
    for (const format_case& c : cases) {
        char out[progress_line_bytes];
        uint32_t cells = 99;
        size_t length = progress_format(out, c.name, c.done, c.size, c.speed, c.columns, &cells);
        EXPECT_EQ(std::string(out, length), c.line) << c.name << " at " << c.columns;
        EXPECT_LT(cells, c.columns > 0 ? c.columns : 1) << c.line;
    }
}

TEST(Progress, AVeryWideTerminalGetsTheWidestLine)
{
    std::string name(3 * progress_max_columns, 'n');
    char out[progress_line_bytes];
    uint32_t cells = 0;
    size_t length = progress_format(out, name.c_str(), 1, 2, 0, 100000, &cells);
    EXPECT_EQ(cells, progress_max_columns - 1);
    EXPECT_EQ(length, cells);
    const std::string end = "nn...  50%  1 B / 2 B  0 KiB/s";
    EXPECT_EQ(std::string(out + length - end.size(), end.size()), end);
}

}  // namespace
