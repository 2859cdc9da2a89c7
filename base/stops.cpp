// The fatal stop: the registered restore and summary, then the registered end of the process.
#include <cstdio>
#include <cstdlib>
#include "base.h"

static void (*stop_restore)(void* context) = nullptr;
static void* stop_context = nullptr;
static void (*stop_end)(int code) = nullptr;

void set_stop_restore(void (*restore)(void* context), void* context)
{
    stop_restore = restore;
    stop_context = context;
}

void run_stop_restore()
{
    // Cleared before the call, so a fatal_stop met inside the restore finds nothing registered and
    // neither recurses nor runs it twice.
    void (*restore)(void*) = stop_restore;
    stop_restore = nullptr;
    if (restore)
        restore(stop_context);
}

static void (*stop_summary)() = nullptr;

void set_stop_summary(void (*summary)())
{
    stop_summary = summary;
}

void run_stop_summary()
{
    void (*summary)() = stop_summary;
    stop_summary = nullptr;
    if (summary)
        summary();
}

void set_stop_end(void (*end)(int code))
{
    stop_end = end;
}

void fatal_stop(int code)
{
    run_stop_restore();
    run_stop_summary();
    if (stop_end)
        stop_end(code);
    // std::_Exit runs no atexit handlers and flushes no streams, so standard output is written out
    // here; this path is also taken when a registered end returns.
    fflush(stdout);
    std::_Exit(code);
}

void fatal_message(int code, const char* message)
{
    fputs(message, stdout);
    fatal_stop(code);
}
