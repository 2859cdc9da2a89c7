// POSIX backend: *at calls relative to the folder being listed, so paths of
// any depth work; pthreads; OpenSSL's libcrypto for the digests.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include "listing.h"
#include "platform.h"
#include "support.h"

static int saved_argc = 0;
static char** saved_argv = nullptr;

void plat_start(int argc, char** argv)
{
    saved_argc = argc;
    saved_argv = argv;
    // quillmar reads no configuration: neither OpenSSL's file nor OPENSSL_CONF
    // may take its digests away.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // A deep walk holds one listing and up to five digest files per level.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A file-size limit (ulimit -f) makes the write that passes it fail like a
    // full disk ("WriteFile", whole lines, times put back) instead of ending
    // the process by SIGXFSZ on the spot.
    signal(SIGXFSZ, SIG_IGN);
    // One progress line per file: buffer them fully unless a person is watching.
    if (!isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

pchar** plat_arguments(int* count)
{
    *count = saved_argc;
    return saved_argv;
}

void plat_exit(int code)
{
    fflush(stdout);
    _exit(code);
}

// The signal that asked the run to stop, 0 before any; lock-free, so the
// handler may set it on whatever thread it runs.
static std::atomic<int> stop_signal{0};
static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

static void on_stop_signal(int sig)
{
    if (stop_signal.exchange(sig) != 0) {
        // The second one: its own default action, at once.
        int saved_errno = errno;
        signal(sig, SIG_DFL);
        raise(sig);
        errno = saved_errno;
    }
}

void plat_catch_interrupts()
{
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    // Reads and writes go on; the main thread looks at the flag. A second
    // signal of the same kind finds the default action in place.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : stop_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
}

bool plat_interrupted()
{
    return stop_signal.load(std::memory_order_relaxed) != 0;
}

void plat_exit_interrupted()
{
    fflush(stdout);
    int sig = stop_signal.load();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

uint32_t plat_ticks()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
}

const char* plat_usage_head()
{
    return "Usage: quillmar [options] <path>\n"
           "Example: quillmar -sha256 \"/backup\"\n";
}

uint32_t plat_stderr_columns()
{
    if (!isatty(STDERR_FILENO))
        return 0;
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

const char* plat_utf8(const pchar* s, size_t* length)
{
    if (length)
        *length = strlen(s);
    return s;
}

const pchar* plat_from_utf8(const char* s, size_t length)
{
    static char* buffer = nullptr;
    static size_t capacity = 0;
    if (memchr(s, 0, length))
        return nullptr;
    if (length + 1 > capacity) {
        mem_free(buffer);
        capacity = length + 256;
        buffer = static_cast<char*>(mem_alloc(capacity));
    }
    memcpy(buffer, s, length);
    buffer[length] = 0;
    return buffer;
}

bool plat_same_name(const char* a, size_t a_length, const char* b, size_t b_length)
{
    return a_length == b_length && memcmp(a, b, a_length) == 0;
}

uint32_t plat_name_hash(const char* name, size_t length)
{
    // FNV-1a: quick, and spreads names that differ in one character.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; i++)
        h = (h ^ static_cast<uint8_t>(name[i])) * 16777619u;
    return h;
}

long long plat_to_integer(const pchar* s)
{
    return strtoll(s, nullptr, 10);
}

bool plat_is_drive(const pchar*)
{
    return false;
}

const pchar* plat_folder_name(const pchar* path)
{
    static char* resolved = nullptr;
    free(resolved);
    resolved = realpath(path, nullptr);
    if (!resolved)
        return nullptr;
    return strrchr(resolved, '/') + 1;  // "/" itself gives ""
}

void plat_normalize_path(pchar* dest, const pchar* source)
{
    // Lexical: "." segments go, ".." takes back the segment before it, never
    // climbing above the start of a relative path or the root.
    bool absolute = source[0] == '/';
    size_t out = 0;
    size_t kept = 0;  // segments in dest that a ".." may take back
    if (absolute)
        dest[out++] = '/';
    size_t base = out;
    const pchar* p = source;
    while (*p) {
        while (*p == '/')
            p++;
        const pchar* start = p;
        while (*p && *p != '/')
            p++;
        size_t length = static_cast<size_t>(p - start);
        if (length == 0 || (length == 1 && start[0] == '.'))
            continue;
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            if (kept > 0) {
                while (out > base && dest[out - 1] != '/')
                    out--;
                if (out > base)
                    out--;  // the separator before the removed segment
                kept--;
                continue;
            }
            if (absolute)
                continue;
        } else {
            kept++;
        }
        if (out > base)
            dest[out++] = '/';
        memcpy(dest + out, start, length);
        out += length;
    }
    if (out == 0 && source[0])
        dest[out++] = '.';
    dest[out] = 0;
}

// ---- folders

// Bytes of entries one listing call reads, as glibc's readdir does.
const size_t listing_bytes = 32768;

static int at_fd(const plat_loc& where)
{
    return where.folder ? where.folder->fd : AT_FDCWD;
}

static const char* at_name(const plat_loc& where)
{
    return where.folder ? where.name : where.path;
}

// Opens relative to where; running out of descriptors ends the run, since
// passing the entry over would leave part of the tree unhashed unnoticed.
static int open_at(const plat_loc& where, int flags, mode_t mode = 0)
{
    int fd = openat(at_fd(where), at_name(where), flags | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
        fatal_message(1, "Too many open files\n");
    return fd;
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
    if (fstatat(dir->fd, d->d_name, &st, 0) != 0) {
        // A link whose target is gone is a file that cannot be opened.
        entry->kind = d->d_type == DT_DIR ? entry_other : entry_file;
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

static bool same_object(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the folder open as fd, links resolved, is the folder open as
// top_fd or lies below it.
static bool folder_inside(int folder_fd, int top_fd)
{
    // Climbs from the folder through its parents: each ".." is the folder
    // before it on its resolved path, so the top folder is met on the way
    // exactly when the path lies below it. No path is ever spelt out, so
    // depth sets no limit.
    struct stat top_st, here;
    if (fstat(top_fd, &top_st) != 0 || fstat(folder_fd, &here) != 0)
        return false;
    int fd = folder_fd;
    bool inside = false;
    for (;;) {
        if (same_object(here, top_st)) {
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
    return folder_inside(dir->fd, top->fd);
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

void plat_list_close(plat_dir* dir)
{
    if (!dir)
        return;
    close(dir->fd);
    mem_free(dir);
}

// ---- files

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

// Opens name relative to folder_fd with flags and keeps the result only
// when it is a regular file: a FIFO or device never blocks the open.
static int open_regular_at(int folder_fd, const char* name, int flags, mode_t mode, struct stat* st)
{
    int fd = openat(folder_fd, name, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE))
        fatal_message(1, "Too many open files\n");
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;  // not ELOOP: nothing more to follow
        return -1;
    }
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

// The file opened last for reading. A short read that reaches the size it had
// when opened is its end, so the read that would return 0 is not made: one
// system call fewer for every file smaller than a block.
static int reading_fd = -1;
static off_t reading_left = 0;
static off_t reading_offset = 0;
static bool reading_ended = false;
static bool reading_unread = false;          // no read made yet
static struct timespec reading_opened_time;  // its last-write time when opened

// Blocks the kernel is asked to read ahead of the one just read. The lanes
// hash a block while the disk fills the next ones into the page cache, so on
// a cold file the next read finds its pages there; the kernel's own
// read-ahead stops short of a read as large as a block.
const off_t blocks_ahead = 4;

void plat_file_read_ahead(plat_handle file, uint32_t size)
{
    int fd = static_cast<int>(file);
    if (fd != reading_fd || reading_left <= 0 || size == 0)
        return;
    if (reading_offset == static_cast<off_t>(size))  // the first block: the file is read on to its end
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    off_t length = blocks_ahead * static_cast<off_t>(size);
    posix_fadvise(fd, reading_offset, reading_left < length ? reading_left : length, POSIX_FADV_WILLNEED);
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

bool plat_file_remove(const plat_loc& where)
{
    return unlinkat(at_fd(where), at_name(where), 0) == 0;
}

plat_handle plat_file_open_own(const plat_loc& where)
{
    struct stat st;
    return open_own(where, O_RDONLY, false, &st);
}

plat_handle plat_file_open_update(const plat_loc& where)
{
    struct stat st;
    return open_own(where, O_RDWR | O_APPEND, true, &st);
}

// Opens a file reached through the link name in folder_fd: each link's
// folder is opened (following whatever links lie on its way) and must lie in
// top_fd's tree before the name in it is opened, again without following.
static int open_through_links(int folder_fd, const char* name, int top_fd, bool* outside, struct stat* st)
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
        if (!folder_inside(here, top_fd)) {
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
            fd = open_through_links(at_fd(where), at_name(where), top->fd, outside, &st);
    }
    if (fd < 0)
        return invalid_handle;
    reading_fd = fd;
    reading_left = st.st_size;
    reading_offset = 0;
    reading_ended = false;
    reading_unread = true;
    reading_opened_time = st.st_mtim;
    return fd;
}

bool plat_file_read(plat_handle file, void* buffer, uint32_t size, uint32_t* got)
{
    bool tracked = static_cast<int>(file) == reading_fd;
    if (tracked)
        reading_unread = false;
    if (tracked && reading_ended && size > 0) {
        *got = 0;
        return true;
    }
    for (;;) {
        ssize_t n = read(static_cast<int>(file), buffer, size);
        if (n >= 0) {
            *got = static_cast<uint32_t>(n);
            if (tracked) {
                reading_left -= n;
                reading_offset += n;
                reading_ended = n > 0 && static_cast<uint32_t>(n) < size && reading_left == 0;
            }
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

bool plat_file_size(plat_handle file, uint64_t* size)
{
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0)
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool plat_file_stamp(plat_handle file, uint64_t* size, plat_time* write_time)
{
    if (static_cast<int>(file) == reading_fd && reading_unread) {
        // Not read yet: the stat of its open tells it.
        *size = static_cast<uint64_t>(reading_left);
        *write_time = {static_cast<int64_t>(reading_opened_time.tv_sec),
                       static_cast<int64_t>(reading_opened_time.tv_nsec)};
        return true;
    }
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0)
        return false;
    *size = static_cast<uint64_t>(st.st_size);
    *write_time = {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
    return true;
}

bool plat_file_write(plat_handle file, const void* data, uint32_t size)
{
    int fd = static_cast<int>(file);
    for (;;) {
        ssize_t n = write(fd, data, size);
        if (n >= 0 && static_cast<size_t>(n) == size)
            return true;
        if (n >= 0) {
            // A full disk took part of the line: cut it off, so the file keeps whole lines only.
            off_t end = lseek(fd, 0, SEEK_CUR);
            if (n > 0 && end >= n && ftruncate(fd, end - n) == 0)
                lseek(fd, end - n, SEEK_SET);
            return false;
        }
        if (errno != EINTR)
            return false;
    }
}

void plat_file_close(plat_handle file)
{
    if (static_cast<int>(file) == reading_fd)
        reading_fd = -1;
    close(static_cast<int>(file));
}

// ---- threads and events

// A manual-reset event on a futex word: setting, resetting and testing cost
// no system call; only a wait that must sleep, and a set that has a sleeper
// to wake, enter the kernel. Sequentially consistent operations order the
// memory: what one thread wrote before setting is seen after the wait.
struct posix_event {
    std::atomic<uint32_t> state;    // 1 while set
    std::atomic<uint32_t> waiters;  // threads inside a blocking wait
};

static void futex_call(std::atomic<uint32_t>* word, int op, uint32_t value)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

plat_handle plat_event_create(bool signalled)
{
    posix_event* e = new (mem_alloc(sizeof(posix_event))) posix_event;
    e->state.store(signalled ? 1 : 0);
    e->waiters.store(0);
    return reinterpret_cast<plat_handle>(e);
}

void plat_event_set(plat_handle event)
{
    posix_event* e = reinterpret_cast<posix_event*>(event);
    e->state.store(1);
    // A waiter counts itself before it tests the state, so either it sees 1
    // or this sees it and wakes it.
    if (e->waiters.load() != 0)
        futex_call(&e->state, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void plat_event_reset(plat_handle event)
{
    reinterpret_cast<posix_event*>(event)->state.store(0);
}

bool plat_event_wait(plat_handle event, uint32_t timeout_ms)
{
    posix_event* e = reinterpret_cast<posix_event*>(event);
    if (e->state.load() != 0)
        return true;
    // Only waits of INFINITE and 0 are used.
    if (timeout_ms != plat_infinite)
        return false;
    e->waiters.fetch_add(1);
    // The kernel sleeps only while the word is still 0; wakes for other
    // reasons come back here and test again.
    while (e->state.load() == 0)
        futex_call(&e->state, FUTEX_WAIT_PRIVATE, 0);
    e->waiters.fetch_sub(1);
    return true;
}

void plat_event_close(plat_handle event)
{
    posix_event* e = reinterpret_cast<posix_event*>(event);
    e->~posix_event();
    mem_free(e);
}

struct thread_start {
    pthread_t thread;
    plat_thread_proc proc;
    void* parameter;
};

static void* thread_main(void* p)
{
    thread_start* start = static_cast<thread_start*>(p);
    start->proc(start->parameter);
    return nullptr;
}

plat_handle plat_thread_start(plat_thread_proc proc, void* parameter)
{
    thread_start* start = static_cast<thread_start*>(mem_alloc(sizeof(thread_start)));
    start->proc = proc;
    start->parameter = parameter;
    // Stop signals go to the main thread alone, which acts on them; the new
    // thread inherits the mask.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : stop_signals)
        sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &old);
    int failed = pthread_create(&start->thread, nullptr, thread_main, start);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed) {
        mem_free(start);
        return invalid_handle;
    }
    return reinterpret_cast<plat_handle>(start);
}

void plat_thread_join(plat_handle thread)
{
    thread_start* start = reinterpret_cast<thread_start*>(thread);
    pthread_join(start->thread, nullptr);
    mem_free(start);
}

// ---- digest provider

// Each algorithm is fetched once per run; hash objects that a file has
// finished with are kept and initialised afresh for the next file, so a file
// costs no allocation.
struct posix_hash;

struct digest_kind {
    uint32_t alg_id;
    const char* name;
    EVP_MD* md;
    posix_hash* spare[8];
    int spares;
};

static digest_kind digest_kinds[] = {
    {0x8003, "MD5", nullptr, {}, 0},
    {0x8004, "SHA1", nullptr, {}, 0},
    {0x800c, "SHA256", nullptr, {}, 0},
    {0x800e, "SHA512", nullptr, {}, 0},
};

struct posix_hash {
    EVP_MD_CTX* ctx;
    digest_kind* kind;
};

bool plat_crypt_acquire(uint32_t provider_type, plat_crypt_prov* prov)
{
    *prov = provider_type;
    return provider_type == 1 || provider_type == 24;
}

bool plat_crypt_create_hash(plat_crypt_prov, uint32_t alg_id, plat_crypt_hash* hash)
{
    digest_kind* kind = nullptr;
    for (digest_kind& k : digest_kinds)
        if (k.alg_id == alg_id)
            kind = &k;
    if (!kind)
        return false;
    if (!kind->md && !(kind->md = EVP_MD_fetch(nullptr, kind->name, nullptr)))
        return false;
    posix_hash* h = kind->spares ? kind->spare[--kind->spares] : nullptr;
    if (!h) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (!ctx)
            return false;
        h = static_cast<posix_hash*>(mem_alloc(sizeof(posix_hash)));
        h->ctx = ctx;
        h->kind = kind;
    }
    if (!EVP_DigestInit_ex2(h->ctx, kind->md, nullptr)) {
        EVP_MD_CTX_free(h->ctx);
        mem_free(h);
        return false;
    }
    *hash = reinterpret_cast<plat_crypt_hash>(h);
    return true;
}

bool plat_crypt_hash_data(plat_crypt_hash hash, const uint8_t* data, uint32_t size)
{
    return EVP_DigestUpdate(reinterpret_cast<posix_hash*>(hash)->ctx, data, size) == 1;
}

bool plat_crypt_get_hash(plat_crypt_hash hash, uint8_t* out, uint32_t* size)
{
    posix_hash* h = reinterpret_cast<posix_hash*>(hash);
    uint32_t needed = static_cast<uint32_t>(EVP_MD_get_size(h->kind->md));
    if (needed > *size) {
        *size = needed;  // the caller's size check reports it
        return true;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(h->ctx, out, &length) != 1)
        return false;
    *size = length;
    return true;
}

bool plat_crypt_destroy_hash(plat_crypt_hash hash)
{
    posix_hash* h = reinterpret_cast<posix_hash*>(hash);
    digest_kind* kind = h->kind;
    if (kind->spares < static_cast<int>(sizeof kind->spare / sizeof kind->spare[0])) {
        kind->spare[kind->spares++] = h;
        return true;
    }
    EVP_MD_CTX_free(h->ctx);
    mem_free(h);
    return true;
}

bool plat_crypt_release(plat_crypt_prov)
{
    return true;
}
