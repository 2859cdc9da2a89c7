// The one interface between quillmar's core and the operating system.
// Each backend (platform/posix, platform/win32) implements it; core code
// includes nothing else from the system besides the C/C++ standard library.
#pragma once
#include <cstddef>
#include <cstdint>
#include "native.h"  // pchar, NT(), path_separator, plat_time, plat_id

typedef intptr_t plat_handle;
const plat_handle invalid_handle = -1;

struct plat_dir;  // an open folder listing

// Where a file or folder is: the listing of the folder that holds it and its
// name there, and its prepared full path. A backend uses whichever suits it.
struct plat_loc {
    plat_dir* folder;     // null: use path alone
    const pchar* name;    // the entry's name inside folder
    const pchar* path;    // prepared by to_long_path
};

// What an open file is at one moment. Its owner may put the last-write time
// back after rewriting it, but not the change time, which the system sets.
struct plat_stamp {
    uint64_t size;
    plat_time write_time;
    plat_time change_time;
};

enum entry_kind { entry_file, entry_folder, entry_other };

// What a listing says of an entry: a hint for what to try, never trusted for
// where an entry leads (the name may change before it is opened).
struct plat_entry {
    const pchar* name;     // valid until the next plat_list_next on the listing
    entry_kind kind;       // folders include links to folders; files include links to files and dangling links
    bool dangling;         // a link that led to nothing when listed (where the listing can tell)
    bool link;             // the listing shows a link (or junction) under the name
};

// ---- process

// Records the process arguments and sets up standard output; call first in main.
void plat_start(int argc, char** argv);
// Returns the argument vector (element 0 is the program) and stores its count.
pchar** plat_arguments(int* count);
// Writes out standard output and ends the process at once with code.
[[noreturn]] void plat_exit(int code);
// From now on Ctrl-C, SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and a
// closed console on Windows) only ask the run to stop; after that a Ctrl-C
// (SIGINT) ends the process at once, and any other waits for the run's end.
// Interrupts that were ignored at start stay ignored.
void plat_catch_interrupts();
// True once an interrupt has asked the run to stop, or a write to standard
// output has failed (its reader closed it: SIGPIPE on POSIX).
bool plat_interrupted();
// Writes out standard output and ends the process as the interrupt would have:
// by the same signal with its default action, or STATUS_CONTROL_C_EXIT.
[[noreturn]] void plat_exit_interrupted();
// How many files and listings the walk may hold open at once: the process's
// limit less what the backend itself may hold meanwhile.
uint64_t plat_open_limit();
// Returns a millisecond tick count that wraps at 2^32.
uint32_t plat_ticks();
// Processors this process may run on (its affinity), at least 1.
uint32_t plat_cpu_count();
// Returns what this build's programs end in as typed: "" on POSIX, ".exe" on Windows.
const char* plat_program_suffix();
// Returns a folder in the platform's form, for the usage text's example.
const char* plat_example_folder();
// Returns the width in columns of the terminal (console) on standard error:
// 0 when standard error is not one, 80 when its width is unknown.
uint32_t plat_stderr_columns();
// Says, as one line of UTF-8, why the backend call that has just failed on
// the main thread failed (errno, GetLastError): the system's message without
// its trailing period or line end ("No such file or directory"), "not a
// folder" for a file where a folder was wanted. Call it before anything else.
// Valid until the next call.
const char* plat_last_error_text();

// ---- paths

// Prepared by to_long_path just before each file-system call; main thread only.
extern pchar* long_path_buffer;
// Prepares source for a file-system call into dest (the \\?\ form on Win32).
void to_long_path(const pchar* source, pchar* dest);

// ---- text

// Returns s as UTF-8 text; may return s itself, or convert into a buffer that
// stays valid until the next call on the same thread.
const char* plat_utf8(const pchar* s, size_t* length);
// True when name, the last part of a folder path, stands for a whole drive
// ("D:" on Win32; never on POSIX): no digest file can be named after it.
bool plat_is_drive(const pchar* name);
// Gives the name of the folder a normalised path stands for, links and "."
// and ".." resolved ("." in /home/ann/Photos gives "Photos"): empty for a
// root ("/", "D:"), null when the folder cannot be found. Valid until the next call.
const pchar* plat_folder_name(const pchar* path);
// Converts length bytes of UTF-8 into a terminated native string that stays
// valid until the next call; null when the text holds a 0 byte.
const pchar* plat_from_utf8(const char* s, size_t length);
// True when the file system takes the two UTF-8 names for one: byte for byte
// on POSIX, letter case ignored on Windows.
bool plat_same_name(const char* a, size_t a_length, const char* b, size_t b_length);
// A hash of a UTF-8 name, equal for any two names plat_same_name takes as one.
uint32_t plat_name_hash(const char* name, size_t length);
// Normalises a command-line folder path from source into dest (32768 units):
// removes "." and ".." segments and one trailing separator (on Windows after
// making a relative path absolute); a path that names no folder of its own
// (".", "a/..") ends in a "." segment. False when the absolute form would pass
// 32767 units: cut short, it would name another folder.
bool plat_normalize_path(pchar* dest, const pchar* source);

// ---- folders

// Opens the listing of the folder at where; returns null when it cannot be
// listed. With through_link null a link (or junction) at where is followed;
// otherwise the folder itself is opened first and a link is followed only
// when that open shows one, *through_link then true: the caller decides by
// plat_list_inside whether what it reached may be walked.
plat_dir* plat_list_open(const plat_loc& where, bool* through_link);
// Gives the next entry (the first on the first call); false at the end or on failure.
bool plat_list_next(plat_dir* dir, plat_entry* entry);
// Returns the identity of the listed folder itself; false when it is unknown.
bool plat_list_id(plat_dir* dir, plat_id* id);
// True when the listed folder, links resolved, is the folder top lists or lies
// below it (whole path components); false when it lies elsewhere or that
// cannot be told.
bool plat_list_inside(plat_dir* dir, plat_dir* top);
// Gives the listed folder's own last-write time as it was when its listing
// was opened; false when it is unknown.
bool plat_list_write_time(plat_dir* dir, plat_time* time);
// Sets the listed folder's own last-write time through the listing itself,
// never by its name again; false on failure.
bool plat_list_set_write_time(plat_dir* dir, const plat_time& time);
// Marks the listed folder as the one a run writes in, until the listing is
// closed or the process ends; false when another run holds that mark now.
// Where the system keeps no such mark it always succeeds.
bool plat_list_lock(plat_dir* dir);
// Closes a listing; null is ignored.
void plat_list_close(plat_dir* dir);

// ---- files

// Digest files are read, written and counted only as the regular file that
// stands at where itself: never through a link (or junction, or reparse point).

// True when a regular file stands at where itself and its size is not zero.
bool plat_file_has_data(const plat_loc& where);
// True when an entry of any kind (a link not followed) stands at where.
bool plat_entry_exists(const plat_loc& where);
// True when a link (or junction) stands at where and leads to nothing that exists.
bool plat_link_dangles(const plat_loc& where);
// Creates a regular file for writing, or takes the empty one that stands at
// where itself as its name's one hard link; invalid_handle when anything else
// stands there or on failure.
plat_handle plat_file_create(const plat_loc& where);
// Creates a regular file for writing where nothing stands yet (never through
// a link); invalid_handle on failure, *exists true when that was because
// something stands under the name.
plat_handle plat_file_create_new(const plat_loc& where, bool* exists);
// Closes file, which this process created at where, and removes it while
// where still names that file: a file or link put under the name meanwhile
// is left alone. False when nothing was removed.
bool plat_file_remove_own(plat_handle file, const plat_loc& where);
// Opens for reading the regular file that stands at where itself, its
// name's one hard link; invalid_handle when there is none or on failure.
plat_handle plat_file_open_own(const plat_loc& where);
// Opens the regular file that stands at where itself, its name's one hard
// link, to read it and then add to its end; every write goes to the end.
// invalid_handle when there is none or on failure.
plat_handle plat_file_open_update(const plat_loc& where);
// Opens a regular file for hashing; invalid_handle on failure. A link at
// where is followed only to a file inside the tree that top lists (with top
// null: anywhere); *outside is set when it leads elsewhere.
plat_handle plat_file_open_read(const plat_loc& where, plat_dir* top, bool* outside);
// Reads up to size bytes; false on failure, *got 0 at the end of the file.
bool plat_file_read(plat_handle file, void* buffer, uint32_t size, uint32_t* got);
// After a read of size bytes from the file opened last for reading, asks the
// system to read its next blocks in the background; nothing for any other.
void plat_file_read_ahead(plat_handle file, uint32_t size);
// Asks the system to read the whole of a file opened for reading, not read
// yet, in the background; nothing where reads are not asked for.
void plat_file_will_read(plat_handle file);
// First reads so far, by any thread, that found their file's bytes not yet in
// memory (they waited for the disk), or for which that cannot be told; always
// 0 where the walk is not read ahead.
uint64_t plat_reads_waited();
// Asks the page cache, without reading, whether the first bytes of the file
// just opened for reading are in memory: when not, counted at once in
// plat_reads_waited (and its first read counts nothing), so that the walk
// learns of a cold folder before the read, which may come later on another
// thread. Nothing where that cannot be told.
void plat_file_ask_cache(plat_handle file);
// Writes size bytes with one call; false unless all of them were written.
bool plat_file_write(plat_handle file, const void* data, uint32_t size);
// True unless some process holds the file opened for hashing open for
// writing (or mapped writable) at this moment; true also where that cannot be
// told, the stamp then being all there is to go by. False sets the reason for
// plat_last_error_text. Takes nothing it keeps.
bool plat_no_writer(plat_handle file);
// As plat_no_writer, but what it takes is given up only when the file is
// closed, by the close: for a file closed right after, one call fewer.
bool plat_no_writer_until_close(plat_handle file);
// The path of an open file as the system knows it now, for messages; null
// when it cannot be told. Valid until the next call.
const pchar* plat_file_path(plat_handle file);
// Gives the size in bytes of an open file; false when it is unknown.
bool plat_file_size(plat_handle file, uint64_t* size);
// Gives an open file's stamp; false when it is unknown.
bool plat_file_stamp(plat_handle file, plat_stamp* stamp);
// True when two stamps of one file show no change between them.
bool plat_same_stamp(const plat_stamp& a, const plat_stamp& b);
// Closes a file handle.
void plat_file_close(plat_handle file);

// ---- reading ahead of the walk

// From now on a helper reads ahead of the walk in the listed folder: it asks
// the system to read, in the background, the first bytes_per_file bytes of
// each regular file the folder lists after its first skip entries, at most a
// few dozen entries ahead of the walk. It only asks for reading: it hashes,
// prints and changes nothing, and a failure passes unnoticed. Ends the
// read-ahead of any folder before.
void plat_read_ahead_start(plat_dir* dir, uint64_t skip, uint32_t bytes_per_file);
// The walk took the next entry of the folder read ahead.
void plat_read_ahead_next();
// Ends the read-ahead; the helper lets go of the folder. Never waits for it.
void plat_read_ahead_stop();

// ---- threads and events

typedef uint32_t (*plat_thread_proc)(void* parameter);
const uint32_t plat_infinite = 0xFFFFFFFFu;

// Creates a manual-reset event; invalid_handle on failure.
plat_handle plat_event_create(bool signalled);
void plat_event_set(plat_handle event);
void plat_event_reset(plat_handle event);
// Waits until the event is set or timeout_ms passed; true when it is set.
bool plat_event_wait(plat_handle event, uint32_t timeout_ms);
void plat_event_close(plat_handle event);
// Starts a thread running proc(parameter); invalid_handle on failure,
// *no_memory true when that was for want of memory (a stack, say).
plat_handle plat_thread_start(plat_thread_proc proc, void* parameter, bool* no_memory);
// Waits for the thread to end and releases it.
void plat_thread_join(plat_handle thread);

// ---- digest provider (CryptoAPI's model: a provider context, hash objects)

typedef uintptr_t plat_crypt_prov;
typedef uintptr_t plat_crypt_hash;

// Acquires a provider context of the given type; false on failure.
bool plat_crypt_acquire(uint32_t provider_type, plat_crypt_prov* prov);
// Creates a hash object of the algorithm; false on failure.
bool plat_crypt_create_hash(plat_crypt_prov prov, uint32_t alg_id, plat_crypt_hash* hash);
// Feeds bytes to a hash object; false on failure. May run on any thread.
bool plat_crypt_hash_data(plat_crypt_hash hash, const uint8_t* data, uint32_t size);
// Writes the digest and its length (at most *size bytes); false on failure.
bool plat_crypt_get_hash(plat_crypt_hash hash, uint8_t* out, uint32_t* size);
// Destroys a hash object; false on failure.
bool plat_crypt_destroy_hash(plat_crypt_hash hash);
// Releases a provider context; false on failure.
bool plat_crypt_release(plat_crypt_prov prov);
// True once a provider call has failed for want of memory. May be asked on any thread.
bool plat_crypt_out_of_memory();
