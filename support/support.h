// What every program says on standard error, names made printable, and the
// stop an interrupt asks for: the pieces above the platform that all parts share.
#pragma once
#include "platform.h"

// The program's name in what it says on standard error ("quillmar" unless
// the program sets its own first).
extern const char* program_name;
// Writes "<program_name>: " and the formatted text as one line on standard
// error: why something failed, and the run's summary, for people; standard
// output stays as scripts read it.
void print_note(const char* format, ...);
// Why both programs pass over a dangling link, the same on every run.
extern const char* const dangling_link_text;
// After a line on standard output that names path, says why on standard
// error: "<program_name>: <path>: <why>".
void print_reason(const pchar* path, const char* why);
// Copies name as UTF-8 into the printable form of printable_text; the result
// stays valid until the next call.
const char* printable_name(const pchar* name);
// Ends the run an interrupt asked to stop: the stop's restore, "Interrupted",
// the stop's summary, and the end the interrupt itself would have given.
[[noreturn]] void interrupted_stop();
