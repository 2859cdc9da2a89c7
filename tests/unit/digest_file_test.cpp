// A folder's digest files on disk: lines added in the file's own form and encoding, and the read modes.
#include <gtest/gtest.h>
#include <algorithm>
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

// The same hex in lower and upper case, written as the digest on lines. The tests compare names
// and bytes, never this value against a file's content.
const std::string md5_hex = "d41d8cd98f00b204e9800998ecf8427e";
const std::string md5_upper = "D41D8CD98F00B204E9800998ECF8427E";

// A folder of its own named "F" with the given files, opened as a digest folder.
class DigestFile : public testing::Test {
protected:
    // Each test gets its own folder on disk. The digest files are named after its last part, "F",
    // as F.md5 and F.sfv.
    fs::path folder;
    // The digest_folder that open_folder returns points into path and name, so neither may change
    // while that folder is in use.
    std::basic_string<pchar> path;
    std::basic_string<pchar> name;
    // dir, buffers and listed are all released in TearDown, whatever the test did.
    plat_dir* dir = nullptr;
    digest_buffers buffers = {};
    listed_folder listed = {};

    void SetUp() override
    {
        // long_path_buffer is a global that is allocated only while it is null and then kept, so
        // every later test reuses it.
        if (!long_path_buffer)
            long_path_buffer = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
        // The steady-clock count gives each test a parent folder of its own, so files from an
        // earlier run cannot land in this test's folder.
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
        // The stamped parent is removed, not just F, so nothing is left behind.
        fs::remove_all(folder.parent_path());
    }

    void put(const std::string& file, const std::string& bytes)
    {
        // Binary mode writes CR LF and the zero bytes of UTF-16 exactly as given.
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
        // long_path_buffer is filled from path before the listing opens. dir stays in the fixture
        // so that TearDown can close it.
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

// Fits ASCII only: each byte is followed by a zero byte, so "ab" becomes 'a', 0, 'b', 0.
std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// names and wanted are read by the same index, and every line shares the one digest.
struct batch {
    std::vector<std::string> names;
    std::vector<bool> wanted;
    uint8_t digest[16];
};

// This is append_lines' callback for each index. Returning false leaves that index out, and the
// line it fills points into b's strings, so b must outlive the append.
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
    // "old" and "last" are created so that the names on the existing lines exist in the folder.
    put("F.md5", before);
    put("old", "");
    put("last", "");
    ASSERT_EQ(get("F.md5"), before);
    digest_folder f = open_folder();
    digest_tail tail = {};
    plat_handle file = invalid_handle;
    bool lines_known = false;
    // Opening for update reads the existing lines into listed and reports the file's encoding.
    // tail.wrote stays false until something is appended.
    ASSERT_EQ(open_digest_update(&buffers, f, alg_md5, &listed, &tail, &file, &lines_known), digest_updating);
    EXPECT_TRUE(lists("old"));
    EXPECT_TRUE(lists("last"));
    EXPECT_EQ(tail.encoding, text_utf16le);
    EXPECT_FALSE(tail.wrote);

    // "passed" is unwanted, so only two of the three lines are appended.
    batch b = {{"new", "passed", "newer"}, {true, false, true}, {}};
    for (int i = 0; i < 16; i++)
        b.digest[i] = static_cast<uint8_t>(0xA0 + i);
    append_lines(&buffers, file, &tail, alg_md5, 3, batch_line, &b);
    plat_file_close(file);
    EXPECT_TRUE(tail.wrote);
    const std::string hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
    // The file's last line had no line end, so a CR LF comes first. The new lines then copy the
    // existing ones: the " *" form, upper-case hex from bytes 0xA0 to 0xAF, CR LF endings, and
    // UTF-16LE throughout.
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
    // The only line is unwanted, so the batch is empty.
    batch b = {{"x"}, {false}, {}};
    append_lines(&buffers, file, &tail, alg_sfv, 1, batch_line, &b);
    plat_file_close(file);
    // Nothing is written, not even the line end owed to "a 00000000", and tail.wrote stays false.
    EXPECT_FALSE(tail.wrote);
    EXPECT_EQ(get("F.sfv"), "a 00000000");
}

struct reported {
    std::vector<size_t> lines;
    std::basic_string<pchar> path;
    std::vector<std::string> both;  // "first|second" for a line that names two entries
};

// Records each reported line number and the digest path. both is non-null only for a line that
// names two entries, and it is stored as "first|second".
void note_bad_line(const pchar* digest_path, size_t line_number, const two_names* both, void* context)
{
    reported* r = static_cast<reported*>(context);
    r->lines.push_back(line_number);
    r->path = digest_path;
    if (both)
        r->both.push_back(std::string(both->first, both->first_length) + "|" +
                          std::string(both->second, both->second_length));
}

TEST_F(DigestFile, ReadModesMeetABadLine)
{
    // One-form lines, a bad line, and a line that reads two ways whose first reading names an entry.
    put("F.md5", md5_hex + " a\nnot a digest line\n" + md5_hex + "  c\n" + md5_hex + " b\n");
    // Only " c" exists, not "c", so the line "hex  c" is read as quillmar's " c".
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
        {read_listed_only, read_whole, {"a", " c", "b"}, {2}},
    };
    digest_folder f = open_folder();
    for (const auto& c : cases) {
        // listed is cleared for each case so that names from the previous mode do not build up.
        listed_clear(&listed);
        ASSERT_EQ(listed.count, 0u);
        plat_loc where;
        ASSERT_TRUE(digest_locate(&buffers, f, alg_md5, &where));
        // The file is reopened for each case, so every read starts from its beginning.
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

// The hex of a line numbered n (1 to 9): its digit 32 times.
std::string line_hex(int n)
{
    // Every name's listed hex then begins with the digit of the line that gave it.
    return std::string(32, static_cast<char>('0' + n));
}

TEST_F(DigestFile, ALineThatTwoEntriesFitIsSettledByOtherLinesOrReported)
{
    // A line "hex  name" reads as " name" (quillmar's) or "name" (GNU's).
    // Each line n carries the hex line_hex(n); the case says which name each
    // reading gets: name=n, or name=? for a name left undecided (check only).
    struct rule_case {
        const char* title;
        std::vector<std::string> entries;
        std::string md5;              // F.md5, "#" standing for line n's hex in line order
        std::string sfv;              // F.sfv, read before it, or empty
        std::vector<std::string> check;   // listed when read to check, in any order
        std::vector<size_t> reported;     // lines told as naming two entries
        std::vector<std::string> add;     // listed when read to add
    } cases[] = {
        {"md5sum's CR LF line beside an added copy ' a'", {"a", " a"}, "#  a\r\n", "",
         {"a=?", " a=?"}, {1}, {" a=1"}},
        {"md5sum's LF line beside an added copy ' a'", {"a", " a"}, "#  a\n", "", {"a=?", " a=?"}, {1}, {"a=1"}},
        {"three copies beside three lines", {"a", "b", "c", " a", " b", " c"}, "#  a\r\n#  b\r\n#  c\r\n", "",
         {"a=?", " a=?", "b=?", " b=?", "c=?", " c=?"}, {1, 2, 3}, {" a=1", " b=2", " c=3"}},
        {"a lone ' x' beside a CR LF line", {" x"}, "#  x\r\n", "", {" x=1"}, {}, {" x=1"}},
        {"only GNU's reading names an entry, CR LF", {"x"}, "#  x\r\n", "", {"x=1"}, {}, {"x=1"}},
        {"neither names an entry: CR LF is quillmar's", {}, "#  x\r\n", "", {" x=1"}, {}, {" x=1"}},
        {"neither names an entry: LF is GNU's", {}, "#  x\n", "", {"x=1"}, {}, {"x=1"}},
        {"quillmar's lines of x and ' x'", {"x", " x"}, "# x\r\n#  x\r\n", "", {"x=1", " x=2"}, {}, {"x=1", " x=2"}},
        {"md5sum's lines of x and ' x'", {"x", " x"}, "#  x\n#   x\n", "", {"x=1", " x=2"}, {}, {"x=1", " x=2"}},
        {"a chain decided line by line", {"x", " x", "  x"}, "#   x\r\n#  x\r\n# x\r\n", "",
         {"  x=1", " x=2", "x=3"}, {}, {"  x=1", " x=2", "x=3"}},
        {"a name taken in a file read before", {"x", " x"}, "#  x\n", "x 00000000\r\n", {"x=0", " x=1"}, {},
         {"x=0", " x=1"}},
        {"the file's other lines show GNU's form: -update takes it", {"a", " a", "d"}, "#  a\r\n#  d\r\n", "",
         {"a=?", " a=?", "d=2"}, {1}, {"a=1", "d=2"}},
        {"other lines show both forms: -update adds no line for either", {" a", "b", " b", "d"},
         "#  a\r\n#  b\r\n#  d\r\n", "", {" a=1", "b=?", " b=?", "d=3"}, {2}, {" a=1", "b=2", " b=2", "d=3"}},
        {"both names taken elsewhere: still reported", {"x", " x"}, "# x\n#   x\n#  x\n", "",
         {"x=1", " x=2"}, {3}, {"x=1", " x=2"}},
    };
    // The folder is opened once, and its contents are replaced for each case.
    digest_folder f = open_folder();
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.title);
        // This also deletes the previous case's F.md5 and F.sfv.
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove(entry.path());
        for (const std::string& e : c.entries)
            put(e, "");
        std::string md5;
        int n = 0;
        // Each '#' takes the next line's hex, so the first '#' becomes 32 '1's and the second 32
        // '2's.
        for (char ch : std::string(c.md5))
            md5 += ch == '#' ? line_hex(++n) : std::string(1, ch);
        put("F.md5", md5);
        if (!c.sfv.empty())
            put("F.sfv", c.sfv);
        // The count is the entries, F.md5, and F.sfv when the case has one. It fails if a put
        // failed or an old file survived.
        ASSERT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
                  c.entries.size() + 1 + !c.sfv.empty());
        for (read_mode mode : {read_to_check, read_to_add}) {
            listed_clear(&listed);
            reported r;
            plat_loc where;
            // F.sfv is read first, so the names it lists are already taken when F.md5's lines are
            // settled.
            if (!c.sfv.empty()) {
                ASSERT_TRUE(digest_locate(&buffers, f, alg_sfv, &where));
                plat_handle sfv = plat_file_open_own(where);
                ASSERT_EQ(read_digest_file(&buffers, f, alg_sfv, sfv, mode, &listed, note_bad_line, &r, nullptr),
                          read_whole);
                plat_file_close(sfv);
            }
            ASSERT_TRUE(digest_locate(&buffers, f, alg_md5, &where));
            plat_handle file = plat_file_open_own(where);
            ASSERT_NE(file, invalid_handle);
            EXPECT_EQ(read_digest_file(&buffers, f, alg_md5, file, mode, &listed, note_bad_line, &r, nullptr),
                      read_whole);
            plat_file_close(file);
            std::vector<std::string> got;
            for (size_t i = 0; i < listed.count; i++) {
                const listed_file* l = &listed.files[i];
                const char* hex = listed_hex(&listed, l, alg_md5);
                // A name reads "?" while undecided and otherwise takes the first digit of its hex,
                // which is its line's number. It reads "0" when it has no md5 hex, as for a name
                // listed only from F.sfv.
                std::string which = l->undecided ? "?" : hex ? std::string(1, hex[0]) : "0";
                got.push_back(std::string(listed_name(&listed, l), l->name_length) + "=" + which);
            }
            // Both sides are sorted, so the order of listing does not matter.
            std::sort(got.begin(), got.end());
            std::vector<std::string> expected = mode == read_to_check ? c.check : c.add;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got, expected) << (mode == read_to_check ? "check" : "add");
            // A line naming two entries is reported only when reading to check; reading to add
            // reports none.
            EXPECT_EQ(r.lines, mode == read_to_check ? c.reported : std::vector<size_t>{});
            // Every report carries both of its names.
            EXPECT_EQ(r.both.size(), r.lines.size());
        }
    }
}

}  // namespace
