// POSIX backend: folder listings, *at calls relative to the folder being
// listed, so paths of any depth work.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "listing.h"
#include "platform.h"
#include "base.h"

int at_fd(const plat_loc& where)
{
    return where.folder ? where.folder->fd : AT_FDCWD;
}

const char* at_name(const plat_loc& where)
{
    return where.folder ? where.name : where.path;
}

// Opens relative to where; running out of descriptors ends the run, since
// passing the entry over would leave part of the tree unhashed unnoticed.
int open_at(const plat_loc& where, int flags, mode_t mode)
{
    int fd = openat(at_fd(where), at_name(where), flags | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
        fatal_message(1, "Too many open files\n");
    return fd;
}

// The listings open now that are known to lie in a top listing's tree, by
// identity: a top, each subfolder opened in one of them without following a
// link, and each one reached through a link and found inside. A climb from a
// link's target stops at the first of them it meets, so a link costs the same
// at any depth of the tree.
const size_t known_buckets = 4096;
static plat_dir** known = nullptr;

static plat_dir** bucket_of(const struct stat& st)
{
    if (!known) {
        known = static_cast<plat_dir**>(mem_alloc(known_buckets * sizeof(plat_dir*)));
        memset(known, 0, known_buckets * sizeof(plat_dir*));
    }
    return &known[(static_cast<uint64_t>(st.st_ino) ^ static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15u) %
                  known_buckets];
}

static void know(plat_dir* dir, plat_dir* top)
{
    plat_dir** bucket = bucket_of(dir->st);
    dir->top = top;
    dir->next_known = *bucket;
    *bucket = dir;
}

static void forget(plat_dir* dir)
{
    if (!dir->top)
        return;
    for (plat_dir** p = bucket_of(dir->st); *p; p = &(*p)->next_known) {
        if (*p == dir) {
            *p = dir->next_known;
            break;
        }
    }
    dir->top = nullptr;
}

static bool same_object(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the folder of st is a listing open now and known to lie in top's tree.
static bool known_inside(const struct stat& st, plat_dir* top)
{
    for (plat_dir* d = *bucket_of(st); d; d = d->next_known)
        if (d->top == top && same_object(d->st, st))
            return true;
    return false;
}

plat_dir* plat_list_open(const plat_loc& where, bool* through_link)
{
    int fd;
    if (through_link) {
        // The name is opened as it stands now; only a link found by this very
        // open is followed, and the caller checks where it led.
        *through_link = false;
        // A link gives ENOTDIR here (O_DIRECTORY is tested before O_NOFOLLOW).
        fd = open_at(where, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
            *through_link = true;
            fd = open_at(where, O_RDONLY | O_DIRECTORY);
        }
    } else {
        fd = open_at(where, O_RDONLY | O_DIRECTORY);
    }
    if (fd < 0)
        return nullptr;
    // The folder's identity and time are taken once, here; getdents64 into a
    // buffer of its own spares the stat and two fcntl calls of fdopendir.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    plat_dir* dir = static_cast<plat_dir*>(mem_alloc(sizeof(plat_dir) + listing_bytes));
    dir->fd = fd;
    dir->st = st;
    dir->records = reinterpret_cast<char*>(dir + 1);
    dir->used = 0;
    dir->next = 0;
    dir->top = nullptr;
    dir->next_known = nullptr;
    // A top lies in its own tree, and a subfolder reached without a link in
    // the tree its folder lies in; one reached through a link waits for
    // plat_list_inside.
    if (!where.folder && !through_link)
        know(dir, dir);
    else if (where.folder && where.folder->top && through_link && !*through_link)
        know(dir, where.folder->top);
    return dir;
}

bool plat_list_next(plat_dir* dir, plat_entry* entry)
{
    if (dir->next >= dir->used) {
        ssize_t n = getdents64(dir->fd, dir->records, listing_bytes);
        if (n <= 0)
            return false;
        dir->used = static_cast<size_t>(n);
        dir->next = 0;
    }
    struct dirent64* d = reinterpret_cast<struct dirent64*>(dir->records + dir->next);
    dir->next += d->d_reclen;
    entry->name = d->d_name;
    entry->kind = entry_other;
    entry->dangling = false;
    entry->link = d->d_type == DT_LNK;
    if (d->d_type == DT_REG) {
        entry->kind = entry_file;
        return true;
    }
    if (d->d_type == DT_DIR) {
        entry->kind = entry_folder;  // not a link: its own listing tells the rest
        return true;
    }
    if (d->d_type != DT_LNK && d->d_type != DT_UNKNOWN)
        return true;
    if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) {
        entry->kind = entry_folder;  // "." and "..": never walked, so never looked at
        return true;
    }
    struct stat st;
    if (d->d_type == DT_UNKNOWN)  // a file system that does not say: asked once, without following
        entry->link = fstatat(dir->fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (fstatat(dir->fd, d->d_name, &st, 0) != 0) {
        // A link whose target is gone is a file that cannot be opened.
        bool gone = errno == ENOENT || errno == ENOTDIR;
        entry->kind = d->d_type == DT_DIR ? entry_other : entry_file;
        entry->dangling = gone && entry->link;
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        entry->kind = entry_folder;
    } else if (S_ISREG(st.st_mode)) {
        entry->kind = entry_file;
    }
    return true;
}

bool plat_list_id(plat_dir* dir, plat_id* id)
{
    *id = {static_cast<uint64_t>(dir->st.st_dev), static_cast<uint64_t>(dir->st.st_ino)};
    return true;
}

bool folder_inside(int folder_fd, plat_dir* top)
{
    // Climbs from the folder through its parents: each ".." is the folder
    // before it on its resolved path, so a folder known to lie in the tree
    // (the top itself at the latest) is met on the way exactly when the path
    // lies in it. No path is ever spelt out, so depth sets no limit.
    struct stat here;
    if (fstat(folder_fd, &here) != 0)
        return false;
    int fd = folder_fd;
    bool inside = false;
    for (;;) {
        if (same_object(here, top->st) || known_inside(here, top)) {
            inside = true;
            break;
        }
        int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0 && (errno == EMFILE || errno == ENFILE))
            fatal_message(1, "Too many open files\n");
        if (fd != folder_fd)
            close(fd);
        fd = parent;
        struct stat up;
        if (fd < 0 || fstat(fd, &up) != 0 || same_object(up, here))
            break;  // the root, whose ".." is itself, or a parent out of reach
        here = up;
    }
    if (fd >= 0 && fd != folder_fd)
        close(fd);
    return inside;
}

bool plat_list_inside(plat_dir* dir, plat_dir* top)
{
    if (!folder_inside(dir->fd, top))
        return false;
    if (!dir->top)
        know(dir, top);
    return true;
}

bool plat_list_write_time(plat_dir* dir, plat_time* time)
{
    *time = {static_cast<int64_t>(dir->st.st_mtim.tv_sec), static_cast<int64_t>(dir->st.st_mtim.tv_nsec)};
    return true;
}

bool plat_list_set_write_time(plat_dir* dir, const plat_time& time)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(time.sec);
    times[1].tv_nsec = static_cast<long>(time.nsec);
    return futimens(dir->fd, times) == 0;
}

bool plat_list_lock(plat_dir* dir)
{
    // An advisory lock on the folder's own descriptor: it ends with the
    // process, however that ends. A file system without locks has no mark.
    if (flock(dir->fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    return errno != EWOULDBLOCK;
}

void plat_list_close(plat_dir* dir)
{
    if (!dir)
        return;
    forget(dir);
    close(dir->fd);
    mem_free(dir);
}
