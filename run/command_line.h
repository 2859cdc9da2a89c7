// The command line: options into run_settings, the folder path into top_path.
#pragma once
#include <cstdint>
#include "platform.h"
#include "settings.h"

// Text printed first in every run.
extern const char banner_text[];

enum command_line_result { command_line_accepted, command_line_refused, command_line_help, command_line_version };

// Parses argv[1..count-1] into settings and the normalised folder path into
// top_path (32768 units); calls print_usage (code 0 for a request for help,
// 2 for a command line it does not accept, after naming an unknown option on
// standard error) and ends with code 0 after the banner for --version, so it
// returns only on success.
void parse_command_line(pchar** argv, int count, pchar* top_path);
// Reads argv[1..count-1] by quillmar's rules: the shared options into
// settings, one more switch named extra (or none when null) into *extra_on,
// the one folder path normalised into top_path; tells whether an algorithm
// was named. A help option anywhere (but as a -bufsize value) makes it a
// request for help, whatever else the line holds; else --version so makes it
// a request for the version. A word beginning with '-' that is no option is
// a folder path, as any other word; on a line refused for a second path,
// *unknown is the first such word (an option mistyped), else null.
command_line_result read_command_line(pchar** argv, int count, pchar* top_path, const char* extra,
                                      bool* extra_on, bool* algorithm_named, const pchar** unknown);
// Ends a refused command line: names the unknown option, when there is one,
// on standard error, then prints the usage text through print (code 2).
[[noreturn]] void refuse_command_line(const pchar* unknown, void (*print)(int code));
// Prints the usage text and ends the process with code.
[[noreturn]] void print_usage(int code);
// Returns the position in top_path where the top folder's own name begins;
// an empty name when the path ends in no name ("/", ".", "..", a Win32 drive).
const pchar* find_top_name(const pchar* top_path);
// The name the top folder's digest files take: the path's last name, or the
// name of the folder it stands for ("." in /home/ann/Photos: "Photos"). Empty
// for a root, which is said in one line ("Root <path>: ..."), and for a
// folder that cannot be found.
const pchar* top_folder_name(const pchar* top_path);
// True when argument is "-option" or "/option", ASCII letters compared without case.
bool is_option(const pchar* argument, const char* option);
