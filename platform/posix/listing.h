// What the POSIX backend's files share: the open folder listing and the
// calls relative to it.
#pragma once
#include <sys/stat.h>
#include <cstddef>
#include "platform.h"

// Bytes of entries one listing call reads, as glibc's readdir does.
const size_t listing_bytes = 32768;

struct plat_dir {
    int fd;
    struct stat st;     // the folder as its listing was opened
    char* records;      // getdents64 records, read in turns of listing_bytes
    size_t used;        // bytes of records the last read gave
    size_t next;        // the next record's offset in them
    plat_dir* top;      // the top listing whose tree it is known to lie in (itself for a top); null: unknown
    plat_dir* next_known;  // the next listing of its bucket among the known ones
};

// The folder descriptor to open where relative to (AT_FDCWD when it has none).
int at_fd(const plat_loc& where);
// The name to open relative to at_fd(where): the entry's name, or the path.
const char* at_name(const plat_loc& where);
// Opens relative to where; running out of descriptors ends the run, since
// passing the entry over would leave part of the tree unhashed unnoticed.
int open_at(const plat_loc& where, int flags, mode_t mode = 0);
// True when the folder open as folder_fd, links resolved, is the folder top
// lists or lies below it.
bool folder_inside(int folder_fd, plat_dir* top);
// Opens the regular file name in folder_fd for flags (O_RDONLY, O_WRONLY,
// O_RDWR, O_APPEND; O_NOFOLLOW: not through a link) without ever opening
// another object: the name is first taken without opening what it stands for
// (O_PATH), and only a regular file found so is opened, that same file. Gives
// its stat in st; -1 on failure, errno ELOOP for a link, EINVAL for any other
// object that is no regular file.
int open_regular(int folder_fd, const char* name, int flags, struct stat* st);

// errno after plat_no_writer found a writer: no system call gives it, so
// plat_last_error_text alone knows its text.
const int writer_holds_file = 0x7171;

// The program's name as it was started: its first argument without the folder.
const char* started_name();
