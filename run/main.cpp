// quillmar's process entry.
#include "platform.h"
#include "run_job.h"

int main(int argc, char** argv)
{
    plat_start(argc, argv);
    return run_job();
}
