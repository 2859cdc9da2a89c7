// Which names the walk takes for digest files, and how it prints names.
#include <gtest/gtest.h>
#include <string>
#include "support.h"
#include "walker.h"

namespace {

// find_extension returns the name from its last dot on, or an empty string when there is no dot.
// is_digest_extension accepts only exact lower-case matches, so ".MD5", ".sha" and ".sha5120" are
// refused, while a bare ".sfv" is accepted.
TEST(DigestExtensions, OnlyTheLastDotCountsAndCaseMatters)
{
    struct { const pchar* name; const pchar* extension; bool digest; } cases[] = {
        {NT("a.sfv"), NT(".sfv"), true},      {NT(".sfv"), NT(".sfv"), true},
        {NT("notes.md5"), NT(".md5"), true},  {NT("x.sha1"), NT(".sha1"), true},
        {NT("x.sha256"), NT(".sha256"), true}, {NT("x.sha512"), NT(".sha512"), true},
        {NT("NOTES.MD5"), NT(".MD5"), false}, {NT("data.Sfv"), NT(".Sfv"), false},
        {NT("a.sfv.txt"), NT(".txt"), false}, {NT("name."), NT("."), false},
        {NT("noext"), NT(""), false},         {NT(""), NT(""), false},
        {NT("x.sha"), NT(".sha"), false},     {NT("x.sha5120"), NT(".sha5120"), false},
    };
    for (auto c : cases) {
        const pchar* ext = find_extension(c.name);
        EXPECT_EQ(std::basic_string<pchar>(ext), std::basic_string<pchar>(c.extension));
        EXPECT_EQ(is_digest_extension(ext), c.digest);
    }
}

TEST(DigestExtensions, PrintableNamesHideControlCharacters)
{
    // Each of the newline, carriage return and tab becomes one '?', so the printed name keeps its
    // length.
    EXPECT_STREQ(printable_name(NT("a\nb\rc\td")), "a?b?c?d");
}

}  // namespace
