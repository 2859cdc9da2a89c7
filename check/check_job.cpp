// quillmar-check's run: the check of the tree between the shared start and the summary line.
#include "check_job.h"
#include <cstdio>
#include "check_walk.h"
#include "lanes.h"
#include "start_run.h"
#include "support.h"

// ", 2 bad lines" when count is not 0.
static void put_count(uint64_t count, const char* one, const char* many)
{
    if (count)
        printf(", %llu %s", static_cast<unsigned long long>(count), count == 1 ? one : many);
}

int check_job()
{
    run_start start = start_run(check_program);
    check_counts counts = {};
    bool listed = check_tree(start.top_path, top_folder_name(start.top_path), &counts);
    stop_lanes();
    if (!listed) {
        // Nothing was checked: no summary, and the end quillmar's run has.
        release_run(start);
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
        print_note("no digest files found");

    release_run(start);
    if (counts.unreadable)
        return 4;
    bool problems = counts.failed || counts.missing || counts.bad_lines || counts.unread || counts.unlisted ||
                    counts.unverified || counts.found == 0;
    return problems ? 1 : 0;
}
