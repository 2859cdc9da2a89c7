// The run's counts by kind, and the summary line made from them.
#include "tally.h"
#include <cstdio>
#include "support.h"

run_tally tally;

static char summary[512];
static size_t summary_length;

// Appends "<separator><count> <what>", with the singular for one.
static void append_count(const char* separator, uint64_t count, const char* one, const char* many)
{
    // snprintf returns the length it would have written, so a cut line moves summary_length only
    // to room - 1, onto the closing zero; after that, room is 1 and later appends add nothing.
    size_t room = sizeof summary - summary_length;
    int n = snprintf(summary + summary_length, room, "%s%llu %s", separator, static_cast<unsigned long long>(count),
                     count == 1 ? one : many);
    if (n > 0)
        summary_length += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

void print_tally()
{
    // Each call builds the line anew from the start of the buffer.
    summary_length = 0;
    // The hashed and written counts appear even when zero; the problems below appear only when
    // nonzero.
    append_count("", tally.hashed, "file hashed", "files hashed");
    append_count(", ", tally.written, "digest file written", "digest files written");
    struct kind {
        uint64_t count;
        const char* one;
        const char* many;
    };
    const kind problems[] = {
        {tally.not_opened, "not opened", "not opened"},
        {tally.not_read, "not read", "not read"},
        {tally.changed, "changed", "changed"},
        {tally.outside, "outside", "outside"},
        {tally.not_created, "digest file not created", "digest files not created"},
        {tally.not_listed, "folder not listed", "folders not listed"},
        {tally.passed_over, "digest file passed over", "digest files passed over"},
        {tally.links, "link not followed", "links not followed"},
    };
    // The first problem follows "; " and later ones ", ", as in "8 digest files written; 1 not
    // opened, 1 changed".
    const char* separator = "; ";
    for (const kind& k : problems) {
        if (!k.count)
            continue;
        append_count(separator, k.count, k.one, k.many);
        separator = ", ";
    }
    print_note("%s", summary);
}
