// One folder's digest files: their names, the rule by which one is created
// or opened, reading one into the table of listed names, and adding lines to
// one in its own form. Both programs call it with a folder handle; it never
// writes into the walk's own path buffer.
#pragma once
#include <cstddef>
#include "algorithms.h"
#include "digest_line.h"
#include "digest_text.h"
#include "listed_names.h"
#include "platform.h"

// The folder whose digest files are in hand.
struct digest_folder {
    plat_dir* dir;          // its open listing: its digest files and entries are reached through it
    const pchar* path;      // its path: the first path_length units (what follows them is never read)
    size_t path_length;
    const pchar* name;      // what its digest files are named after
    size_t name_length;
};

// What the module works in, kept by its caller for a whole walk.
struct digest_buffers {
    pchar* path;            // the path of the digest file in hand, composed by the call that names it
    pchar* entry_path;      // an entry's path, while a read asks whether a listed name names one
    digest_text lines;      // lines formatted for one write
    digest_text encoded;    // those lines converted to UTF-16
    digest_text scratch;    // a copy of the line a read's first pass parses
    digest_text other;      // the text of a second digest file of an algorithm, before it joins the first's
    digest_text other_names;  // the names other_digest_files gives
    struct two_entry_line* pending;  // lines whose two readings both name entries, while a read decides them
    size_t pending_count;
    size_t pending_capacity;
};

// Where the next line of an open digest file goes, and in which form.
struct digest_tail {
    line_form form;          // the file's own form and line ends
    const char* owed_end;    // written before the first added line: the line end its last line lacks, or ""
    text_encoding encoding;  // the file's own: added lines are written in UTF-16 too when it is
    bool wrote;              // a line went in through it in this run
};
// The tail of a file this run creates: quillmar's form, UTF-8, nothing owed.
extern const digest_tail new_tail;

enum digest_open {
    digest_created,       // a new digest file is open
    digest_opened,        // an empty digest file is open
    digest_kept,          // the file holds content and stays as it is
    digest_updating,      // -update: the file holds content and is open for adding lines
    digest_not_created,   // it cannot be created; its path is in b->path
    digest_beyond_bound   // its path would pass the string bound; nothing composed
};

enum read_mode {
    read_to_check,     // every line read, each that is no digest line told to report, and each whose
                       // two readings name two entries and nothing decides which (both undecided)
    read_to_add,       // the first line that is no digest line ends the reading, nothing recorded; a line
                       // whose two readings name two entries and nothing decides which takes the form
                       // the file's other lines show, else its line end's, so that the other name gets
                       // a line of its own; both are recorded when those lines show both forms
    read_listed_only   // every line that can be read recorded, as read_to_add records them
};

enum read_result {
    read_whole,        // every line read (read_to_check: bad ones reported and passed over)
    read_bad_line,     // read_to_add: a line is no digest line
    read_unreadable,   // a read of the file failed
    read_too_big       // its text, or the table of its lines, cannot be held
};

// The two entries a line names, read quillmar's way and GNU's (UTF-8, not terminated).
struct two_names {
    const char* first;
    size_t first_length;
    const char* second;
    size_t second_length;
};
// Told of each line that is no digest line (both null), or that names two
// entries of the folder (both gives them): the digest file's path and the
// line's number (from 1).
typedef void (*bad_line_report)(const pchar* digest_path, size_t line_number, const two_names* both,
                                void* context);

// One line to add: the file's UTF-8 name and its digest.
struct new_line {
    const char* name;
    size_t name_length;
    digest_value digest;
};
// Gives the index-th file of a batch in *line (its name valid until the next
// call); false when that file gets no line in this digest file.
typedef bool (*line_source)(size_t index, void* context, new_line* line);

// Releases the buffers.
void digest_buffers_release(digest_buffers* b);
// Composes the path of the folder's digest file of the algorithm into b->path
// and gives where it lies; false (nothing composed) past the string bound.
bool digest_locate(digest_buffers* b, const digest_folder& f, algorithm a, plat_loc* where);
// Creates the folder's digest file of the algorithm, unless something with
// content already stands there. *file receives the open handle, or
// invalid_handle for every other result.
digest_open open_digest_file(digest_buffers* b, const digest_folder& f, algorithm a, plat_handle* file);
// Opens the folder's digest file of the algorithm for -update into *file. A
// missing or empty one is created as by open_digest_file. One that holds
// content has every line read (read_to_add), the names it lists recorded in
// listed, and is opened for adding lines, with its form in *tail
// (digest_updating); when a line cannot be read, or the file cannot be
// opened for adding or read, it is left alone and reported ("Skipped %s"):
// digest_kept, *file invalid_handle, and *lines_known tells whether the
// names it lists were read into listed all the same (read_listed_only).
digest_open open_digest_update(digest_buffers* b, const digest_folder& f, algorithm a, listed_folder* listed,
                               digest_tail* tail, plat_handle* file, bool* lines_known);
// Reads the open digest file of the algorithm, whose path the last
// digest_locate (or open call) put in b->path, into listed, and marks it
// present there; a second digest file of the algorithm read for the folder
// joins the first (its lines listed beside those). A line that GNU's form and quillmar's read two ways ("hex
// name" behind two spaces or " *") takes the reading that names an entry of
// the folder; when neither does, the one its line end gives (CR LF:
// quillmar's, LF: GNU's). When both do, another line decides it: a name that
// a line of its own (in this file or one read before it for the folder)
// lists is taken, and the line means the other; undecided, it is told to
// report (read_to_check). No name an entry adds beside the listed ones can
// so move a line off the file it lists without the check saying so. Other
// second readings are chosen by the folder line by line. With tail (not
// null) the file's own form is given there. report may be null.
read_result read_digest_file(digest_buffers* b, const digest_folder& f, algorithm a, plat_handle file,
                             read_mode mode, listed_folder* listed, bad_line_report report, void* context,
                             digest_tail* tail);
// Lists the folder's digest files named after something else than the
// folder (a renamed folder keeps its old name's files), each name ended by
// 0, in *names; returns how many. A later call reuses the space.
size_t other_digest_files(digest_buffers* b, const digest_folder& f, const pchar** names);
// The algorithm whose digest files end in the name's extension; false for others.
bool digest_algorithm_of(const pchar* name, algorithm* a);
// Composes the path of the folder's entry called name into b->path and
// gives where it lies; false (nothing composed) past the string bound.
bool digest_locate_named(digest_buffers* b, const digest_folder& f, const pchar* name, plat_loc* where);
// True when the folder holds a digest file named after it, with content,
// of an algorithm outside the mask (those this run made).
bool has_own_digest_file(digest_buffers* b, const digest_folder& f, unsigned made);
// Adds the lines source gives for count files to the open digest file, in
// its form, line end and encoding: the owed line end first, then every line
// with one write. When that write fails (a full disk, the part written taken
// back) they are written again one by one, so the file keeps every whole
// line that fits. A line that cannot be written ends the process with
// "WriteFile" (code 5), the file's path and why on standard error;
// tail->wrote is set as soon as a line is in.
void append_lines(digest_buffers* b, plat_handle file, digest_tail* tail, algorithm a, size_t count,
                  line_source source, void* context);
// Closes file, the folder's digest file of the algorithm that this run
// created, and removes it while its name still stands for it.
void remove_digest_file(digest_buffers* b, const digest_folder& f, algorithm a, plat_handle file);
