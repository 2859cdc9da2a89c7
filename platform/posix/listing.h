// The POSIX backend's open folder listing, shared by the backend's files.
#pragma once
#include <sys/stat.h>
#include <cstddef>

struct plat_dir {
    int fd;
    struct stat st;     // the folder as its listing was opened
    char* records;      // getdents64 records, read in turns of listing_bytes
    size_t used;        // bytes of records the last read gave
    size_t next;        // the next record's offset in them
};
