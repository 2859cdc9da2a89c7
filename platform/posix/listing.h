// The POSIX backend's open folder listing, shared by the backend's files.
#pragma once
#include <dirent.h>

struct plat_dir {
    DIR* stream;
    int fd;
};
