// A folder job's life: the lanes' hand-back writes lines and finishes nothing; the one finish does the rest, once.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include "digest_files.h"
#include "folder_jobs.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FolderJobs, AWaitingFolderIsFinishedOnceAndNotByTheHandBack)
{
    if (!long_path_buffer)
        long_path_buffer = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    fs::path top;
    for (int n = 0; top.empty(); n++)
        if (fs::create_directory(fs::temp_directory_path() / ("quillmar-jobs-" + std::to_string(n))))
            top = fs::temp_directory_path() / ("quillmar-jobs-" + std::to_string(n));
    fs::path folder = top / "Top";
    fs::create_directory(folder);
    auto old = fs::last_write_time(folder) - std::chrono::hours(48);
    fs::last_write_time(folder, old);

    walk_state w = {};
    ASSERT_TRUE(chain_open_top(&w.chain, folder.native().c_str(), NT("Top")));
    folder_job* job = job_start(&w);
    // Two digest files created as the walk creates them; only the .md5 one will get a line.
    folder_level* level = &w.chain.levels[0];
    for (algorithm a : {alg_md5, alg_sha1}) {
        ASSERT_EQ(open_digest_file(level->dir, w.chain.path, level->length, level->name, level->name_length, a,
                                   &job->digests[a].file),
                  digest_created);
        job->digests[a].created = true;
        job->digests[a].tail = {quillmar_form, "", text_utf8};
    }
    w.chain.path[level->length] = 0;
    level->changed = true;
    job->owed = 1;
    ASSERT_TRUE(fs::exists(folder / "Top.md5") && fs::exists(folder / "Top.sha1"));
    ASSERT_NE(fs::last_write_time(folder), old);

    // The walk leaves it waiting for its one file's lines.
    chain_detach(&w.chain, &job->left);
    job->state = job_waiting;
    ASSERT_EQ(w.chain.depth, 0u);

    batch_entry file = {};
    file.wanted = 1u << alg_md5;
    file.owner = job;
    file.name = NT("a");
    memset(file.digests[alg_md5], 0xab, algorithms[alg_md5].digest_size);
    job_take_lines(&file, 1);
    EXPECT_EQ(job->owed, 0u);
    EXPECT_EQ(job->state, job_waiting);
    EXPECT_NE(job->digests[alg_md5].file, invalid_handle);
    std::string hex;
    for (size_t i = 0; i < algorithms[alg_md5].digest_size; i++)
        hex += "ab";
    EXPECT_EQ(content_of(folder / "Top.md5"), hex + " a\r\n");

    job_finish(&w, job);
    EXPECT_EQ(job->state, job_finished);
    for (const digest_slot& d : job->digests)
        EXPECT_EQ(d.file, invalid_handle);
    EXPECT_TRUE(fs::exists(folder / "Top.md5"));
    EXPECT_FALSE(fs::exists(folder / "Top.sha1"));  // created, no line: removed
    EXPECT_EQ(fs::last_write_time(folder), old);

    // A stop right after finds it finished: its time is not set a second time.
    auto later = old + std::chrono::hours(1);
    fs::last_write_time(folder, later);
    job_finish(&w, job);
    EXPECT_EQ(fs::last_write_time(folder), later);

    detached_release(&job->left);
    job_release(job);
    chain_release(&w.chain);
    mem_free(w.walking);
    mem_free(w.line_text);
    fs::remove_all(top);
}

}  // namespace
