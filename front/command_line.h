// The command line of both programs: one option table, from which the
// reading and each program's usage text come.
#pragma once
#include <cstdint>
#include <cstdio>
#include "platform.h"
#include "settings.h"

// The programs that read a command line, each a bit in option_row.programs.
enum program_id { program_quillmar, program_check, program_count };

// What the front needs to know of a program.
struct program_info {
    program_id id;
    const char* name;              // as typed (without the platform's suffix), and in notes on standard error
    const char* banner;            // the first line of every run
    uint32_t default_algorithms;   // on when no algorithm is named: one bit per algorithm, in algorithm order
};

extern const program_info quillmar_program;
extern const program_info check_program;

enum command_line_result { command_line_accepted, command_line_refused, command_line_help, command_line_version };

// Why a command line is refused: a reason for standard error, "%s" standing
// for word (the argument it is about, or null).
struct refusal {
    const char* reason;
    const pchar* word;
};

// Reads argv[1..count-1] by program's options: the options into settings, the
// one folder path normalised into top_path (32768 units); tells whether an
// algorithm was named. An option is "-name" or "/name", a word also
// "--name", -bufsize's size the next argument or "--bufsize=<size>". A help
// option anywhere (but as a size) makes it a request for help, whatever else
// the line holds; else --version so makes it a request for the version. A
// word that is no option is the folder path; a refused line gets the first
// reason met in *why (an unknown option for a second path that begins with '-').
command_line_result read_command_line(const program_info& program, pchar** argv, int count, pchar* top_path,
                                      bool* algorithm_named, refusal* why);
// Reads the command line as read_command_line does and switches on program's
// default algorithms when none is named; returns only when it is accepted.
// Help prints the usage text to standard output (code 0), --version ends with
// code 0 after the banner, and a refused line ends with code 2 after its
// reason and the usage text on standard error.
void parse_command_line(const program_info& program, pchar** argv, int count, pchar* top_path);
// Writes program's usage text to out.
void write_usage(const program_info& program, FILE* out);
// Prints program's usage text (to standard output for code 0, else to
// standard error) and ends the process with code.
[[noreturn]] void print_usage(const program_info& program, int code);
// True when argument is "-option" or "/option", ASCII letters compared without case.
bool is_option(const pchar* argument, const char* option);
// Returns the position in top_path where the top folder's own name begins;
// an empty name when the path ends in no name ("/", ".", "..", a Win32 drive).
const pchar* find_top_name(const pchar* top_path);
// The name the top folder's digest files take: the path's last name, or the
// name of the folder it stands for ("." in /home/ann/Photos: "Photos"). Empty
// for a root, which is said in one line ("Root <path>: ..."), and for a
// folder that cannot be found.
const pchar* top_folder_name(const pchar* top_path);
