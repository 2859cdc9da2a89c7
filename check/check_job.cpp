// quillmar-check's run: the banner, the check of the tree, the summary line and the exit code.
#include "check_job.h"
#include <cstdio>
#include "check_command_line.h"
#include "check_walk.h"
#include "command_line.h"
#include "crc32.h"
#include "lanes.h"
#include "support.h"

// ", 2 bad lines" when count is not 0.
static void put_count(uint64_t count, const char* one, const char* many)
{
    if (count)
        printf(", %llu %s", static_cast<unsigned long long>(count), count == 1 ? one : many);
}

static void release_buffers(pchar* top_path)
{
    mem_free(read_buffer);
    read_buffer = nullptr;
    mem_free(long_path_buffer);
    long_path_buffer = nullptr;
    mem_free(top_path);
}

int check_job()
{
    program_name = "quillmar-check";
    fputs(check_banner_text, stdout);
    pchar* top_path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    long_path_buffer = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    int count = 0;
    pchar** argv = plat_arguments(&count);
    parse_check_command_line(argv, count, top_path);

    // The buffer first: a stop for want of memory ends the process before any
    // lane thread has started.
    read_buffer = static_cast<uint8_t*>(mem_alloc(static_cast<uint32_t>(settings.opt_bufsize)));
    start_lanes();
    crc32_build_table();
    check_counts counts = {};
    bool listed = check_tree(top_path, top_folder_name(top_path), &counts);
    stop_lanes();
    if (!listed) {
        // Nothing was checked: no summary, and the end quillmar's run has.
        release_buffers(top_path);
        return 4;
    }

    unsigned long long total = counts.ok + counts.failed + counts.missing + counts.fresh;
    printf("%llu files: %llu ok, %llu failed, %llu missing, %llu new", total,
           static_cast<unsigned long long>(counts.ok), static_cast<unsigned long long>(counts.failed),
           static_cast<unsigned long long>(counts.missing), static_cast<unsigned long long>(counts.fresh));
    // Only a tree with incomplete digest files shows the count: others keep the line they always had.
    if (counts.incomplete)
        printf(", %llu incomplete", static_cast<unsigned long long>(counts.incomplete));
    // What is not a file is counted apart, shown when there is any.
    put_count(counts.bad_lines, "bad line", "bad lines");
    put_count(counts.unverified, "not verified", "not verified");
    put_count(counts.unread, "digest file not read", "digest files not read");
    put_count(counts.unlisted, "folder not listed", "folders not listed");
    fputc('\n', stdout);
    // A tree never hashed, or a mistyped path: nothing was verified.
    if (counts.found == 0)
        fputs("no digest files found\n", stderr);

    release_buffers(top_path);
    if (counts.unreadable)
        return 4;
    bool problems = counts.failed || counts.missing || counts.bad_lines || counts.unread || counts.unlisted ||
                    counts.unverified || counts.found == 0;
    return problems ? 1 : 0;
}
