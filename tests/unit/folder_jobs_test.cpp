// A folder job's life: the lanes' hand-back writes lines and finishes nothing; the one finish does the rest, once.
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include "base.h"
#include "digest.h"
#include "folder_jobs.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::string content_of(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool same_time(const plat_time& a, const plat_time& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The folder's time now, through a listing of its own (one keeps what it read when opened).
plat_time time_of(const fs::path& folder)
{
    to_long_path(folder.native().c_str(), long_path_buffer);
    plat_dir* dir = plat_list_open({nullptr, folder.native().c_str(), long_path_buffer}, nullptr);
    plat_time t = {};
    EXPECT_TRUE(dir && plat_list_write_time(dir, &t));
    plat_list_close(dir);
    return t;
}

// Gives the folder the time of a file two days old, through its listing:
// std::filesystem cannot set a folder's time on Windows.
plat_time age_folder(const fs::path& folder, const fs::path& spare_file)
{
    std::ofstream(spare_file).close();
    fs::last_write_time(spare_file, fs::last_write_time(spare_file) - std::chrono::hours(48));
    bool outside = false;
    to_long_path(spare_file.native().c_str(), long_path_buffer);
    plat_handle file = plat_file_open_read({nullptr, spare_file.native().c_str(), long_path_buffer}, nullptr, &outside);
    plat_stamp stamp = {};
    EXPECT_TRUE(plat_file_stamp(file, &stamp));
    plat_file_close(file);
    to_long_path(folder.native().c_str(), long_path_buffer);
    plat_dir* dir = plat_list_open({nullptr, folder.native().c_str(), long_path_buffer}, nullptr);
    EXPECT_TRUE(plat_list_set_write_time(dir, stamp.write_time));
    plat_list_close(dir);
    return stamp.write_time;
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
    plat_time old = age_folder(folder, top / "old");

    walk_state w = {};
    ASSERT_TRUE(chain_open_top(&w.chain, folder.native().c_str(), NT("Top")));
    folder_job* job = job_start(&w);
    // Two digest files created as the walk creates them; only the .md5 one will get a line.
    folder_level* level = &w.chain.levels[0];
    ASSERT_TRUE(level->has_time && same_time(level->write_time, old));
    for (algorithm a : {alg_md5, alg_sha1}) {
        digest_folder f = {level->dir, w.chain.path, level->length, level->name, level->name_length};
        ASSERT_EQ(open_digest_file(&w.digest_space, f, a, &job->digests[a].file), digest_created);
        job->digests[a].created = true;
        job->digests[a].tail = new_tail;
    }
    level->changed = true;
    job->owed = 1;
    ASSERT_TRUE(fs::exists(folder / "Top.md5") && fs::exists(folder / "Top.sha1"));
    plat_time changed = time_of(folder);
    ASSERT_FALSE(same_time(changed, old));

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

    job_finish(&w, job);
    EXPECT_EQ(job->state, job_finished);
    for (const digest_slot& d : job->digests)
        EXPECT_EQ(d.file, invalid_handle);
    // Read once closed: Windows shares no open digest file.
    std::string hex;
    for (size_t i = 0; i < algorithms[alg_md5].digest_size; i++)
        hex += "ab";
    EXPECT_EQ(content_of(folder / "Top.md5"), hex + " a\r\n");
    EXPECT_FALSE(fs::exists(folder / "Top.sha1"));  // created, no line: removed
    EXPECT_TRUE(same_time(time_of(folder), old));

    // A stop right after finds it finished: its time is not set a second time.
    ASSERT_TRUE(plat_list_set_write_time(job->left.level.dir, changed));
    job_finish(&w, job);
    EXPECT_TRUE(same_time(time_of(folder), changed));

    detached_release(&job->left);
    job_release(job);
    chain_release(&w.chain);
    mem_free(w.walking);
    digest_buffers_release(&w.digest_space);
    fs::remove_all(top);
}

}  // namespace
