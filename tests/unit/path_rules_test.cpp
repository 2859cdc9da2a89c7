// Unit tests of the path rules: whether one resolved path lies in another.
#include <gtest/gtest.h>
#include <string>
#include "path_rules.h"

namespace {

bool lies_in(const std::u16string& path, const std::u16string& top)
{
    return path_lies_in(reinterpret_cast<const uint16_t*>(path.data()), path.size(),
                        reinterpret_cast<const uint16_t*>(top.data()), top.size());
}

TEST(PathRules, AFolderLiesInAnotherByWholeNames)
{
    // Paths as GetFinalPathNameByHandle gives them.
    struct { const char16_t* path; const char16_t* top; bool inside; } cases[] = {
        {u"\\\\?\\D:\\a\\b", u"\\\\?\\D:\\a\\b", true},
        {u"\\\\?\\D:\\a\\b\\c", u"\\\\?\\D:\\a\\b", true},
        {u"\\\\?\\D:\\a\\bc", u"\\\\?\\D:\\a\\b", false},
        {u"\\\\?\\D:\\a\\b.x\\c", u"\\\\?\\D:\\a\\b", false},
        {u"\\\\?\\D:\\a", u"\\\\?\\D:\\a\\b", false},
        {u"\\\\?\\D:\\", u"\\\\?\\D:\\a\\b", false},
        // A drive's root ends in its separator.
        {u"\\\\?\\D:\\", u"\\\\?\\D:\\", true},
        {u"\\\\?\\D:\\x", u"\\\\?\\D:\\", true},
        {u"\\\\?\\D:\\x\\y", u"\\\\?\\D:\\", true},
        {u"\\\\?\\E:\\x", u"\\\\?\\D:\\", false},
        {u"\\\\?\\UNC\\server\\share\\x", u"\\\\?\\UNC\\server\\share", true},
        {u"\\\\?\\UNC\\server\\shares\\x", u"\\\\?\\UNC\\server\\share", false},
        // Names compare without letter case, as NTFS compares them.
        {u"\\\\?\\d:\\A\\B\\c", u"\\\\?\\D:\\a\\b", true},
        {u"\\\\?\\D:\\Caf\u00c9\\x", u"\\\\?\\D:\\caf\u00e9", true},
        {u"\\\\?\\D:\\\u0416\u0401\\x", u"\\\\?\\D:\\\u0436\u0451", true},
        {u"\\\\?\\D:\\\u0141\u00d3D\u0179", u"\\\\?\\D:\\\u0142\u00f3d\u017a", true},
        {u"\\\\?\\D:\\\u03a3\\x", u"\\\\?\\D:\\\u03c3", true},
        // Letters that differ stay different in any case.
        {u"\\\\?\\D:\\a\\c", u"\\\\?\\D:\\a\\b", false},
        {u"\\\\?\\D:\\\u00c8", u"\\\\?\\D:\\\u00e9", false},
        {u"\\\\?\\D:\\\u00d7", u"\\\\?\\D:\\\u00f7", false},
        {u"\\\\?\\D:\\\u0141", u"\\\\?\\D:\\\u0140", false},
        {u"\\\\?\\D:\\I", u"\\\\?\\D:\\\u0131", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(lies_in(c.path, c.top), c.inside)
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)) << " in "
            << std::string(c.top, c.top + std::char_traits<char16_t>::length(c.top));
}

TEST(PathRules, EveryUnitFoldsToAUnitThatFoldsToItself)
{
    // One fold is final, and only letters move: separators, digits and the
    // marks of a path never change.
    for (uint32_t u = 0; u <= 0xFFFF; u++) {
        uint16_t f = fold_unit(static_cast<uint16_t>(u));
        ASSERT_EQ(fold_unit(f), f) << u;
    }
    for (char16_t u : u"\\/:.?*0123456789 ABCXYZ\u00c0\u00de\u0178\u0100\u0139\u0391\u0410\u0400")
        EXPECT_EQ(fold_unit(u), u) << static_cast<uint32_t>(u);
}

}  // namespace
