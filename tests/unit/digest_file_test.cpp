// A folder's digest files on disk: lines added in the file's own form and encoding, and the read modes.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "base.h"
#include "digest.h"

namespace fs = std::filesystem;

namespace {

const std::string md5_hex = "d41d8cd98f00b204e9800998ecf8427e";
const std::string md5_upper = "D41D8CD98F00B204E9800998ECF8427E";

// A folder of its own named "F" with the given files, opened as a digest folder.
class DigestFile : public testing::Test {
protected:
    fs::path folder;
    std::basic_string<pchar> path;
    std::basic_string<pchar> name;
    plat_dir* dir = nullptr;
    digest_buffers buffers = {};
    listed_folder listed = {};

    void SetUp() override
    {
        if (!long_path_buffer)
            long_path_buffer = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        folder = fs::temp_directory_path() / ("quillmar-digest-" + std::to_string(stamp)) / "F";
        fs::create_directories(folder);
        path = folder.native();
        name = fs::path("F").native();
    }

    void TearDown() override
    {
        plat_list_close(dir);
        digest_buffers_release(&buffers);
        listed_release(&listed);
        fs::remove_all(folder.parent_path());
    }

    void put(const std::string& file, const std::string& bytes)
    {
        std::ofstream out(folder / file, std::ios::binary);
        out << bytes;
    }

    std::string get(const std::string& file)
    {
        std::ifstream in(folder / file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    digest_folder open_folder()
    {
        to_long_path(path.c_str(), long_path_buffer);
        dir = plat_list_open({nullptr, path.c_str(), long_path_buffer}, nullptr);
        EXPECT_NE(dir, nullptr);
        return {dir, path.c_str(), path.size(), name.c_str(), name.size()};
    }

    bool lists(const std::string& file)
    {
        return listed_find(&listed, file.data(), file.size()) != nullptr;
    }
};

std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

struct batch {
    std::vector<std::string> names;
    std::vector<bool> wanted;
    uint8_t digest[16];
};

bool batch_line(size_t index, void* context, new_line* line)
{
    batch* b = static_cast<batch*>(context);
    if (!b->wanted[index])
        return false;
    *line = {b->names[index].data(), b->names[index].size(), {0, b->digest}};
    return true;
}

TEST_F(DigestFile, AddedLinesTakeAUtf16FilesFormLineEndAndEncoding)
{
    // GNU's binary form, upper-case hex, CR LF, the last line without its line end.
    std::string before = "\xFF\xFE" + utf16le(md5_upper + " *old\r\n" + md5_upper + " *last");
    put("F.md5", before);
    put("old", "");
    put("last", "");
    ASSERT_EQ(get("F.md5"), before);
    digest_folder f = open_folder();
    digest_tail tail = {};
    plat_handle file = invalid_handle;
    bool lines_known = false;
    ASSERT_EQ(open_digest_update(&buffers, f, alg_md5, &listed, &tail, &file, &lines_known), digest_updating);
    EXPECT_TRUE(lists("old"));
    EXPECT_TRUE(lists("last"));
    EXPECT_EQ(tail.encoding, text_utf16le);
    EXPECT_FALSE(tail.wrote);

    batch b = {{"new", "passed", "newer"}, {true, false, true}, {}};
    for (int i = 0; i < 16; i++)
        b.digest[i] = static_cast<uint8_t>(0xA0 + i);
    append_lines(&buffers, file, &tail, alg_md5, 3, batch_line, &b);
    plat_file_close(file);
    EXPECT_TRUE(tail.wrote);
    const std::string hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
    EXPECT_EQ(get("F.md5"), before + utf16le("\r\n" + hex + " *new\r\n" + hex + " *newer\r\n"));
}

TEST_F(DigestFile, ABatchOfNoLinesWritesNothing)
{
    put("F.sfv", "a 00000000");  // no line end: one would be owed
    ASSERT_EQ(get("F.sfv"), "a 00000000");
    digest_folder f = open_folder();
    digest_tail tail = {};
    plat_handle file = invalid_handle;
    bool lines_known = false;
    ASSERT_EQ(open_digest_update(&buffers, f, alg_sfv, &listed, &tail, &file, &lines_known), digest_updating);
    batch b = {{"x"}, {false}, {}};
    append_lines(&buffers, file, &tail, alg_sfv, 1, batch_line, &b);
    plat_file_close(file);
    EXPECT_FALSE(tail.wrote);
    EXPECT_EQ(get("F.sfv"), "a 00000000");
}

struct reported {
    std::vector<size_t> lines;
    std::basic_string<pchar> path;
};

void note_bad_line(const pchar* digest_path, size_t line_number, void* context)
{
    reported* r = static_cast<reported*>(context);
    r->lines.push_back(line_number);
    r->path = digest_path;
}

TEST_F(DigestFile, ReadModesMeetABadLine)
{
    // One-form lines, a bad line, and a line that reads two ways whose first reading names an entry.
    put("F.md5", md5_hex + " a\nnot a digest line\n" + md5_hex + "  c\n" + md5_hex + " b\n");
    put(" c", "");
    ASSERT_TRUE(fs::exists(folder / " c"));
    ASSERT_FALSE(fs::exists(folder / "c"));
    struct {
        read_mode mode;
        read_result result;
        std::vector<std::string> listed;   // names then listed
        std::vector<size_t> reported;      // bad lines told
    } cases[] = {
        {read_to_check, read_whole, {"a", " c", "b"}, {2}},
        {read_to_add, read_bad_line, {}, {2}},
        {read_listed_only, read_whole, {"a", "c", " c", "b"}, {2}},
    };
    digest_folder f = open_folder();
    for (const auto& c : cases) {
        listed_clear(&listed);
        ASSERT_EQ(listed.count, 0u);
        plat_loc where;
        ASSERT_TRUE(digest_locate(&buffers, f, alg_md5, &where));
        plat_handle file = plat_file_open_own(where);
        ASSERT_NE(file, invalid_handle);
        reported r;
        EXPECT_EQ(read_digest_file(&buffers, f, alg_md5, file, c.mode, &listed, note_bad_line, &r, nullptr), c.result)
            << c.mode;
        plat_file_close(file);
        EXPECT_EQ(r.lines, c.reported) << c.mode;
        EXPECT_EQ(fs::path(r.path).filename(), fs::path("F.md5")) << c.mode;
        ASSERT_EQ(listed.count, c.listed.size()) << c.mode;
        for (size_t i = 0; i < c.listed.size(); i++)
            EXPECT_EQ(std::string(listed_name(&listed, &listed.files[i]), listed.files[i].name_length), c.listed[i])
                << c.mode;
    }
}

}  // namespace
