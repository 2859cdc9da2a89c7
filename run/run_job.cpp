#include "run_job.h"
#include <cstdio>
#include "command_line.h"
#include "crc32.h"
#include "lanes.h"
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
    fputs(banner_text, stdout);
    uint32_t start_ticks = plat_ticks();
    pchar* top_path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    long_path_buffer = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    int count = 0;
    pchar** argv = plat_arguments(&count);
    parse_command_line(argv, count, top_path);

    // The buffer first: a stop for want of memory ends the process before any
    // lane thread has started.
    read_buffer = static_cast<uint8_t*>(mem_alloc(static_cast<uint32_t>(settings.opt_bufsize)));
    start_lanes();
    crc32_build_table();
    const pchar* top_name = top_folder_name(top_path);

    set_stop_restore(restore_walk_times);
    set_stop_summary(print_tally);
    plat_catch_interrupts();

    walk_end end = hash_folder(top_path, top_name);

    set_stop_restore(nullptr);
    if (plat_interrupted())
        interrupted_stop();  // the walk was done, but the caller asked to stop
    set_stop_summary(nullptr);
    stop_lanes();

    int32_t rate;
    if (throughput(total_bytes, start_ticks, plat_ticks(), &rate))
        printf("%d MB/s\n", rate);
    // A run that listed nothing has said why already.
    if (end != walk_not_listed)
        print_tally();

    mem_free(read_buffer);
    read_buffer = nullptr;
    mem_free(long_path_buffer);
    long_path_buffer = nullptr;
    mem_free(top_path);
    return end == walk_complete ? 0 : 4;
}
