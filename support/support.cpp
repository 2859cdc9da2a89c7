// Notes on standard error, printable names and the interrupted stop.
#include "support.h"
#include <cstdarg>
#include <cstdio>
#include "base.h"

void interrupted_stop()
{
    run_stop_restore();
    fputs("Interrupted\n", stdout);
    run_stop_summary();
    plat_exit_interrupted();
}

const char* program_name = "quillmar";
const char* const dangling_link_text = "a link that leads to nothing, not followed";

void print_note(const char* format, ...)
{
    // Standard output first, so that a note follows the line it explains
    // where both streams go to one place.
    fflush(stdout);
    fprintf(stderr, "%s: ", program_name);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
}

void print_reason(const pchar* path, const char* why)
{
    print_note("%s: %s", printable_name(path), why);
}

const char* printable_name(const pchar* name)
{
    size_t length = 0;
    const char* text = plat_utf8(name, &length);
    return printable_text(text, length);
}
