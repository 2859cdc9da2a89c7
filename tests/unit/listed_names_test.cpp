// The table of listed names: merged by name across algorithms, disagreements flagged.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "listed_names.h"

namespace {

// Holds text as algorithm a's digest file's text, where listed_add wants
// names and digests; gives where it lies.
const char* hold_text(listed_folder* f, algorithm a, const std::string& text)
{
    text_release(&f->text[a]);
    text_append(&f->text[a], text.data(), text.size());
    return f->text[a].bytes;
}

TEST(ListedFiles, MergesAlgorithmsByNameAndFlagsDisagreement)
{
    listed_folder f = {};
    std::vector<std::string> names;
    std::string text = "00000000000000000000000000000000"   // hex_a
                       "0000000000000000000000000000000A"   // hex_b
                       "0000000000000000000000000000000a";  // hex_b in lower case
    std::vector<size_t> at;
    for (int i = 0; i < 5000; i++) {
        names.push_back("file" + std::to_string(i));
        at.push_back(text.size());
        text += names.back();
    }
    const char* md5 = hold_text(&f, alg_md5, text);
    const char* sfv = hold_text(&f, alg_sfv, "file712345678");
    const char* hex_a = md5;
    const char* hex_b = md5 + 32;
    const char* hex_b_lower = md5 + 64;
    for (size_t i = 0; i < names.size(); i++)
        listed_add(&f, alg_md5, {md5 + at[i], names[i].size(), hex_a, false});
    listed_add(&f, alg_sfv, {sfv, 5, sfv + 5, false});
    listed_add(&f, alg_md5, {md5 + at[9], names[9].size(), hex_b, false});
    listed_add(&f, alg_md5, {md5 + at[11], names[11].size(), hex_a, false});
    EXPECT_EQ(f.count, names.size());
    for (const std::string& n : names) {
        listed_file* file = listed_find(&f, n.data(), n.size());
        ASSERT_NE(file, nullptr) << n;
        EXPECT_EQ(std::string(listed_name(&f, file), file->name_length), n);
    }
    EXPECT_EQ(listed_find(&f, "file", 4), nullptr);
    listed_file* seven = listed_find(&f, "file7", 5);
    EXPECT_EQ(std::string(listed_hex(&f, seven, alg_sfv), 8), "12345678");
    EXPECT_EQ(std::string(listed_hex(&f, seven, alg_md5), 32), std::string(hex_a, 32));
    EXPECT_EQ(listed_hex(&f, listed_find(&f, "file8", 5), alg_sfv), nullptr);
    EXPECT_EQ(seven->conflicting, 0u);
    EXPECT_EQ(listed_find(&f, "file9", 5)->conflicting, 1u << alg_md5);
    EXPECT_EQ(listed_find(&f, "file11", 6)->conflicting, 0u);

    // A same digest in another letter case is no disagreement; a name first
    // listed in the .sfv's text is read from there.
    listed_clear(&f);
    EXPECT_EQ(listed_find(&f, "file7", 5), nullptr);
    listed_add(&f, alg_sfv, {sfv, 5, sfv + 5, false});
    listed_add(&f, alg_md5, {md5 + at[7], 5, hex_b, false});
    listed_add(&f, alg_md5, {md5 + at[7], 5, hex_b_lower, false});
    listed_file* again = listed_find(&f, "file7", 5);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(listed_name(&f, again), sfv);
    EXPECT_EQ(again->conflicting, 0u);
    EXPECT_EQ(std::string(listed_hex(&f, again, alg_md5), 32), std::string(hex_b, 32));
    listed_release(&f);
}

}  // namespace
