// quillmar's run: the walk between the shared start and the throughput and summary lines.
#include "run_job.h"
#include <cstdio>
#include "base.h"
#include "lanes.h"
#include "platform.h"
#include "start_run.h"
#include "support.h"
#include "tally.h"
#include "walker.h"

bool throughput(uint64_t total_bytes, uint32_t start_ticks, uint32_t end_ticks, int32_t* mb_per_s)
{
    uint64_t megabytes = total_bytes >> 20;
    if (megabytes == 0)
        return false;
    uint32_t seconds = static_cast<uint32_t>(end_ticks - start_ticks) / 1000u;
    if (seconds == 0)
        return false;
    *mb_per_s = static_cast<int32_t>(megabytes / seconds);
    return true;
}

int run_job()
{
    run_start start = start_run(quillmar_program);
    const pchar* top_name = top_folder_name(start.top_path);

    set_stop_summary(print_tally);
    plat_catch_interrupts();

    walk_end end = walk_tree(start.top_path, top_name);

    if (plat_interrupted())
        interrupted_stop();  // the walk was done, but the caller asked to stop
    set_stop_summary(nullptr);
    stop_lanes();

    int32_t rate;
    if (throughput(total_bytes, start.start_ticks, plat_ticks(), &rate))
        printf("%d MB/s\n", rate);
    // A run that listed nothing has said why already.
    if (end != walk_not_listed && end != walk_busy)
        print_tally();

    release_run(start);
    if (end == walk_busy)
        return 6;
    return end == walk_complete ? 0 : 4;
}
