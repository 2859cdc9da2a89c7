// The start and the end of a run that both programs share.
#pragma once
#include <cstdint>
#include "command_line.h"
#include "platform.h"

// What start_run hands to the program's own work.
struct run_start {
    pchar* top_path;       // the normalised folder path, 32768 units
    uint32_t start_ticks;  // taken right after the banner
};

// Prints program's banner, takes the start time and reads the command line
// (which ends the process for help, --version or a refusal); then allocates
// the read buffer, starts the lanes and builds the CRC table.
run_start start_run(const program_info& program);
// Releases what start_run allocated; call once the lanes have stopped.
void release_run(const run_start& start);
