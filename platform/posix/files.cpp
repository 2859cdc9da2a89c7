// POSIX backend: digest files and the files that are hashed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "listing.h"
#include "platform.h"
#include "base.h"

bool plat_file_has_data(const plat_loc& where)
{
    struct stat st;
    if (fstatat(at_fd(where), at_name(where), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISREG(st.st_mode) && st.st_size != 0;
}

bool plat_entry_exists(const plat_loc& where)
{
    struct stat st;
    return fstatat(at_fd(where), at_name(where), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool plat_link_dangles(const plat_loc& where)
{
    struct stat st;
    if (fstatat(at_fd(where), at_name(where), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return false;
    return fstatat(at_fd(where), at_name(where), &st, 0) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

int open_regular(int folder_fd, const char* name, int flags, struct stat* st)
{
    // O_PATH opens no object: a device's driver, a FIFO or a terminal never
    // sees it, so only its stat is taken through it.
    int path_fd = openat(folder_fd, name, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (path_fd < 0)
        return -1;
    bool stated = fstat(path_fd, st) == 0;
    if (!stated || !S_ISREG(st->st_mode)) {
        int why = stated && S_ISLNK(st->st_mode) ? ELOOP : EINVAL;
        close(path_fd);
        errno = why;
        return -1;
    }
    // The object the O_PATH descriptor holds, whatever the name stands for by now.
    char held[32];
    snprintf(held, sizeof held, "/proc/self/fd/%d", path_fd);
    int open_flags = (flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL | O_TRUNC)) | O_NOCTTY | O_CLOEXEC;
    int fd = open(held, open_flags);
    if (fd < 0 && errno == ENOENT) {
        // No /proc here: the name again, without waiting, kept only when it is
        // still the object whose stat was taken. A FIFO or device swapped in
        // meanwhile is opened (never read), which its driver or writer sees:
        // said once per run.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            fprintf(stderr, "%s: /proc is not mounted: a FIFO or device put under a file's name during the run may be "
                            "opened (never read)\n", started_name());
        fd = openat(folder_fd, name, open_flags | O_NONBLOCK | (flags & O_NOFOLLOW));
        struct stat now;
        if (fd >= 0 && (fstat(fd, &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino)) {
            close(fd);
            fd = -1;
            errno = EINVAL;
        }
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    int why = errno;
    close(path_fd);
    errno = why;
    return fd;
}

// Opens the regular file name in folder_fd for flags (open_regular); running
// out of descriptors ends the run. With O_CREAT, creates it when nothing
// stands there, without following a link.
static int open_regular_at(int folder_fd, const char* name, int flags, mode_t mode, struct stat* st)
{
    int fd = open_regular(folder_fd, name, flags, st);
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
        fd = openat(folder_fd, name, flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 && fstat(fd, st) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
        fatal_message(1, "Too many open files\n");
    return fd;
}

// Opens the digest file that stands at where itself (O_NOFOLLOW); with
// one_link, only as its name's one hard link, since writing to another
// link's file would change a file elsewhere.
static plat_handle open_own(const plat_loc& where, int flags, bool one_link, struct stat* st)
{
    int fd = open_regular_at(at_fd(where), at_name(where), flags | O_NOFOLLOW, 0666, st);
    if (fd >= 0 && one_link && st->st_nlink != 1) {
        close(fd);
        return invalid_handle;
    }
    return fd < 0 ? invalid_handle : fd;
}

static plat_stamp stamp_of(const struct stat& st)
{
    return {static_cast<uint64_t>(st.st_size),
            {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)},
            {static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)}};
}

// A file opened for reading, by its descriptor. A short read that reaches
// the size it had when opened is its end, so the read that would return 0 is
// not made: one system call fewer for every file smaller than a block. A file
// is opened on one thread and may be read and closed on another after a
// hand-over; a descriptor past the table is read untracked.
struct reading_state {
    std::atomic<bool> open;  // its descriptor's number is free again once this is false (stored before close)
    off_t left;
    off_t offset;
    bool ended;
    bool unread;             // no read made yet
    bool asked;              // counted by plat_file_ask_cache: its first read counts nothing
    plat_stamp opened;       // its stamp when opened
    dev_t device;
};
const int tracked_descriptors = 1024;
static reading_state readings[tracked_descriptors];

// The reading state of the file open at fd, or null.
static reading_state* tracked(int fd)
{
    return fd >= 0 && fd < tracked_descriptors && readings[fd].open.load(std::memory_order_relaxed) ? &readings[fd]
                                                                                                   : nullptr;
}

// First reads, by any thread, that found their bytes not in memory.
static std::atomic<uint64_t> reads_waited{0};

static void count_wait(bool waited)
{
    if (waited)
        reads_waited.fetch_add(1, std::memory_order_relaxed);
}

// A file system that refuses a read that may not wait: its files are asked of
// the page cache instead, but for a file system in memory (tmpfs), whose
// reads never wait for a disk.
static thread_local bool nowait_refused = false;
static thread_local dev_t nowait_refused_device = 0;
static thread_local bool nowait_refused_in_memory = false;

static bool in_memory(int fd)
{
    const unsigned long tmpfs_magic = 0x01021994, ramfs_magic = 0x858458f6;
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && (static_cast<unsigned long>(fs.f_type) == tmpfs_magic ||
                                     static_cast<unsigned long>(fs.f_type) == ramfs_magic);
}

#ifndef __NR_cachestat
#define __NR_cachestat 451  // since Linux 6.5, on x86 and the generic table; older kernels: ENOSYS
#endif
struct cache_range {
    uint64_t offset;
    uint64_t length;
};
struct cache_state {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

// Asks the page cache how many of the file's first length bytes it holds,
// without reading them, so no one watching the file sees an access: *missing
// when fewer than all; false when it cannot tell (no cachestat before Linux 6.5).
static bool ask_page_cache(int fd, uint64_t length, bool* missing)
{
    cache_range range = {0, length};
    cache_state state = {};
    if (syscall(__NR_cachestat, fd, &range, &state, 0) != 0)
        return false;
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    *missing = state.cached < (length + page - 1) / page;
    return true;
}

// True when fewer of the file's first bytes are in the page cache than a
// read of size would take, or that cannot be told.
static bool missing_in_cache(int fd, const reading_state& r, uint32_t size)
{
    uint64_t length = static_cast<uint64_t>(r.left) < size ? static_cast<uint64_t>(r.left) : size;
    bool missing = true;
    return length != 0 && (!ask_page_cache(fd, length, &missing) || missing);
}

// Blocks the kernel is asked to read ahead of the one just read. The lanes
// hash a block while the disk fills the next ones into the page cache, so on
// a cold file the next read finds its pages there; the kernel's own
// read-ahead stops short of a read as large as a block.
const off_t blocks_ahead = 4;

void plat_file_read_ahead(plat_handle file, uint32_t size)
{
    int fd = static_cast<int>(file);
    reading_state* r = tracked(fd);
    if (!r || r->left <= 0 || size == 0)
        return;
    if (r->offset == static_cast<off_t>(size))  // the first block: the file is read on to its end
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    off_t length = blocks_ahead * static_cast<off_t>(size);
    posix_fadvise(fd, r->offset, r->left < length ? r->left : length, POSIX_FADV_WILLNEED);
}

void plat_file_will_read(plat_handle file)
{
    int fd = static_cast<int>(file);
    reading_state* r = tracked(fd);
    if (r && r->left > 0)
        posix_fadvise(fd, 0, r->left, POSIX_FADV_WILLNEED);
}

plat_handle plat_file_create(const plat_loc& where)
{
    // No O_TRUNC: only an empty file is taken, so none is cut short.
    struct stat st;
    plat_handle file = open_own(where, O_WRONLY | O_CREAT, true, &st);
    if (file != invalid_handle && st.st_size != 0) {
        close(static_cast<int>(file));
        return invalid_handle;
    }
    return file;
}

plat_handle plat_file_create_new(const plat_loc& where, bool* exists)
{
    // O_EXCL creates nothing through a link and makes only regular files:
    // no test before it, nor after.
    int fd = open_at(where, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    *exists = fd < 0 && errno == EEXIST;
    return fd < 0 ? invalid_handle : fd;
}

bool plat_file_remove_own(plat_handle file, const plat_loc& where)
{
    struct stat made, now;
    bool known = fstat(static_cast<int>(file), &made) == 0;
    plat_file_close(file);
    return known && fstatat(at_fd(where), at_name(where), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == made.st_dev && now.st_ino == made.st_ino && unlinkat(at_fd(where), at_name(where), 0) == 0;
}

plat_handle plat_file_open_own(const plat_loc& where)
{
    struct stat st;
    return open_own(where, O_RDONLY, true, &st);
}

plat_handle plat_file_open_update(const plat_loc& where)
{
    struct stat st;
    return open_own(where, O_RDWR | O_APPEND, true, &st);
}

// Opens a file reached through the link name in folder_fd: each link's
// folder is opened (following whatever links lie on its way) and must lie in
// top's tree before the name in it is opened, again without following.
static int open_through_links(int folder_fd, const char* name, plat_dir* top, bool* outside, struct stat* st)
{
    static char target[PATH_MAX + 1];
    static char link_name[NAME_MAX + 1];
    int here = folder_fd;
    int fd = -1;
    for (int hops = 0; hops < 40; hops++) {
        ssize_t n = readlinkat(here, name, target, PATH_MAX);
        if (n <= 0)
            break;
        target[n] = 0;
        char* last = strrchr(target, '/');
        const char* file_name = last ? last + 1 : target;
        int folder;
        if (!last) {
            folder = openat(here, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        } else {
            *last = 0;
            folder = openat(here, last == target ? "/" : target, O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (folder < 0 && (errno == EMFILE || errno == ENFILE))
            fatal_message(1, "Too many open files\n");
        if (here != folder_fd)
            close(here);
        here = folder;
        if (here < 0)
            break;
        if (!folder_inside(here, top)) {
            // Only its existence is looked at there: a dangling link stays a
            // file that cannot be opened.
            struct stat there;
            *outside = fstatat(here, file_name, &there, AT_SYMLINK_NOFOLLOW) == 0;
            break;
        }
        fd = open_regular_at(here, file_name, O_RDONLY | O_NOFOLLOW, 0, st);
        if (fd >= 0 || errno != ELOOP)
            break;
        // Another link: its target is read in its own folder.
        size_t length = strlen(file_name);
        if (length > NAME_MAX)
            break;
        memcpy(link_name, file_name, length + 1);
        name = link_name;
    }
    if (here >= 0 && here != folder_fd)
        close(here);
    return fd;
}

plat_handle plat_file_open_read(const plat_loc& where, plat_dir* top, bool* outside)
{
    struct stat st;
    int fd;
    if (!top) {
        fd = open_regular_at(at_fd(where), at_name(where), O_RDONLY, 0, &st);
    } else {
        *outside = false;
        fd = open_regular_at(at_fd(where), at_name(where), O_RDONLY | O_NOFOLLOW, 0, &st);
        if (fd < 0 && errno == ELOOP)
            fd = open_through_links(at_fd(where), at_name(where), top, outside, &st);
    }
    if (fd < 0)
        return invalid_handle;
    if (fd >= tracked_descriptors)
        return fd;
    reading_state* r = &readings[fd];
    // Acquires what the thread that closed the last file of this number did to its state.
    r->open.load(std::memory_order_acquire);
    r->left = st.st_size;
    r->offset = 0;
    r->ended = false;
    r->unread = true;
    r->asked = false;
    r->opened = stamp_of(st);
    r->device = st.st_dev;
    r->open.store(true, std::memory_order_relaxed);
    return fd;
}

// The first read of a file: one that may not wait for the disk, which fails
// (or reads less) exactly when the bytes are not in memory yet; then, if
// needed, the ordinary read. So a cached file costs no call more than its read.
static ssize_t first_read(int fd, const reading_state& r, void* buffer, uint32_t size)
{
    if (r.asked)
        return read(fd, buffer, size);
    bool refused_here = nowait_refused && nowait_refused_device == r.device;
    if (!refused_here) {
        struct iovec part = {buffer, size};
        ssize_t n = preadv2(fd, &part, 1, -1, RWF_NOWAIT);
        if (n >= 0) {
            count_wait(static_cast<uint32_t>(n) < size && n < r.left);
            return n;
        }
        if (errno == EOPNOTSUPP) {
            nowait_refused = true;
            nowait_refused_device = r.device;
            nowait_refused_in_memory = in_memory(fd);
            refused_here = true;
        } else {
            count_wait(true);
        }
    }
    if (refused_here && !nowait_refused_in_memory)
        count_wait(missing_in_cache(fd, r, size));
    return read(fd, buffer, size);
}

void plat_file_ask_cache(plat_handle file)
{
    int fd = static_cast<int>(file);
    reading_state* r = tracked(fd);
    if (!r || r->left == 0)
        return;
    const uint64_t first = 65536;
    uint64_t length = static_cast<uint64_t>(r->left) < first ? static_cast<uint64_t>(r->left) : first;
    bool missing = false;
    if (!ask_page_cache(fd, length, &missing))
        return;  // the first read tells
    r->asked = true;
    count_wait(missing);
}

uint64_t plat_reads_waited()
{
    return reads_waited.load(std::memory_order_relaxed);
}

bool plat_file_read(plat_handle file, void* buffer, uint32_t size, uint32_t* got)
{
    reading_state* r = tracked(static_cast<int>(file));
    bool first = r && r->unread;
    if (r)
        r->unread = false;
    if (r && r->ended && size > 0) {
        *got = 0;
        return true;
    }
    for (;;) {
        ssize_t n = first ? first_read(static_cast<int>(file), *r, buffer, size)
                          : read(static_cast<int>(file), buffer, size);
        first = false;
        if (n >= 0) {
            *got = static_cast<uint32_t>(n);
            if (r) {
                r->left -= n;
                r->offset += n;
                r->ended = n > 0 && static_cast<uint32_t>(n) < size && r->left == 0;
            }
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

bool plat_no_writer_until_close(plat_handle file)
{
    // A read lease cannot be taken while any descriptor of the file is open
    // for writing, a writable shared mapping's included (EAGAIN). A writer
    // that comes while it is held waits until it is given up (its SIGIO is
    // ignored), which the close does. Refused (not the file's owner without
    // CAP_LEASE, a file system without leases): cannot tell.
    if (fcntl(static_cast<int>(file), F_SETLEASE, F_RDLCK) == 0 || errno != EAGAIN)
        return true;
    errno = writer_holds_file;
    return false;
}

bool plat_no_writer(plat_handle file)
{
    // Given up at once: a writer never waits for a file read block by block.
    if (fcntl(static_cast<int>(file), F_SETLEASE, F_RDLCK) == 0) {
        fcntl(static_cast<int>(file), F_SETLEASE, F_UNLCK);
        return true;
    }
    if (errno != EAGAIN)
        return true;
    errno = writer_holds_file;
    return false;
}

bool plat_file_size(plat_handle file, uint64_t* size)
{
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0)
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool plat_file_stamp(plat_handle file, plat_stamp* stamp)
{
    reading_state* r = tracked(static_cast<int>(file));
    if (r && r->unread) {
        *stamp = r->opened;  // not read yet: the stat of its open tells it
        return true;
    }
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0)
        return false;
    *stamp = stamp_of(st);
    return true;
}

bool plat_same_stamp(const plat_stamp& a, const plat_stamp& b)
{
    return a.size == b.size && a.write_time.sec == b.write_time.sec && a.write_time.nsec == b.write_time.nsec &&
           a.change_time.sec == b.change_time.sec && a.change_time.nsec == b.change_time.nsec;
}

bool plat_file_write(plat_handle file, const void* data, uint32_t size)
{
    int fd = static_cast<int>(file);
    const char* bytes = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < size) {
        // A short write is tried on, so that a full disk or a file-size limit
        // shows as the error that stopped it (ENOSPC, EFBIG) for the message.
        ssize_t n = write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        int why = errno;
        // Cut off the part of the line that went in, so the file keeps whole lines only.
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (done > 0 && end >= static_cast<off_t>(done) && ftruncate(fd, end - done) == 0)
            lseek(fd, end - done, SEEK_SET);
        errno = why;
        return false;
    }
    return true;
}

const pchar* plat_file_path(plat_handle file)
{
    static char path[PATH_MAX + 1];
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(file));
    ssize_t n = readlink(link, path, PATH_MAX);
    if (n <= 0)
        return nullptr;
    path[n] = 0;
    return path;
}

void plat_file_close(plat_handle file)
{
    if (reading_state* r = tracked(static_cast<int>(file)))
        r->open.store(false, std::memory_order_release);  // before the number is free for another open
    close(static_cast<int>(file));
}
