// The start of a run, from the banner to the lanes, and the release of its buffers.
#include "start_run.h"
#include <cstdio>
#include "base.h"
#include "crc32.h"
#include "lanes.h"
#include "support.h"

run_start start_run(const program_info& program)
{
    program_name = program.name;
    fputs(program.banner, stdout);
    run_start start;
    start.start_ticks = plat_ticks();
    start.top_path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    long_path_buffer = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    int count = 0;
    pchar** argv = plat_arguments(&count);
    parse_command_line(program, argv, count, start.top_path);

    // The buffer first: a stop for want of memory ends the process before any
    // lane thread has started.
    read_buffer = static_cast<uint8_t*>(mem_alloc(static_cast<uint32_t>(settings.opt_bufsize)));
    start_lanes();
    crc32_build_table();
    return start;
}

void release_run(const run_start& start)
{
    mem_free(read_buffer);
    read_buffer = nullptr;
    mem_free(long_path_buffer);
    long_path_buffer = nullptr;
    mem_free(start.top_path);
}
