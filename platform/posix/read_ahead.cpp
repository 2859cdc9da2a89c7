// Reading ahead of the walk: one helper thread lists the folder in hand a
// second time and asks the kernel to read the files that come next, so the
// disk serves several of them at once while the walk hashes one. The helper
// holds no file open: each is opened, asked for and closed at once, and the
// kernel goes on reading.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include "listing.h"
#include "platform.h"

// How far the helper may run ahead of the walk: enough entries to keep the
// disk busy through a folder of small files, and few enough bytes that the
// pages it asked for are still cached when the walk comes to them.
const uint64_t window_entries = 128;
const uint64_t window_bytes = 64u << 20;

enum helper_state { helper_none, helper_running, helper_failed };
static helper_state helper = helper_none;  // walk side only
static plat_handle helper_thread = invalid_handle;  // lives until the process ends

// Under lock: the folder handed over and not yet taken by the helper.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int job_fd = -1;
static uint64_t job_skip = 0;
static uint32_t job_bytes = 0;

// Lock-free, so that the walk's side of each entry costs no system call.
static std::atomic<uint32_t> generation{0};  // moves on at every start and stop
static std::atomic<uint64_t> taken{0};       // entries the walk took since the start
static std::atomic<bool> sleeping{false};    // the helper waits for the walk

// Asks for the first bytes of a regular file: opened without following a
// link and only when it is a regular file (a device or FIFO put under the
// name meanwhile is never opened), and never read: the file's times and
// whoever watches its reads see nothing. Returns the bytes asked for.
static uint32_t read_file_ahead(int folder, const char* name, uint32_t bytes)
{
    struct stat st;
    int fd = open_regular(folder, name, O_RDONLY | O_NOFOLLOW, &st);
    if (fd < 0)
        return 0;
    uint32_t asked = 0;
    if (st.st_size > 0) {
        asked = st.st_size < bytes ? static_cast<uint32_t>(st.st_size) : bytes;
        posix_fadvise(fd, 0, asked, POSIX_FADV_WILLNEED);
    }
    close(fd);
    return asked;
}

// The helper's account of one folder: entries are numbered from 1 after the
// ones the walk had taken at the start.
struct ahead_account {
    uint32_t asked[window_entries];  // bytes asked for entry n, at n % window_entries
    uint64_t settled;                // entries the walk has taken, as far as bytes goes
    uint64_t bytes;                  // asked for entries after settled
};

static bool within_window(ahead_account* a, uint64_t index)
{
    uint64_t walk = taken.load();
    for (; a->settled < walk && a->settled + 1 < index; a->settled++) {
        a->bytes -= a->asked[(a->settled + 1) % window_entries];
        a->asked[(a->settled + 1) % window_entries] = 0;
    }
    return index <= walk + window_entries && a->bytes < window_bytes;
}

// Waits until entry number index lies within the window ahead of the walk;
// false when the walk has left the folder meanwhile. The walk adds to taken
// before it looks at sleeping, and the helper sets sleeping before it looks
// at taken, so one of them always sees the other.
static bool wait_for_walk(ahead_account* a, uint64_t index, uint32_t job)
{
    if (within_window(a, index))
        return generation.load() == job;
    pthread_mutex_lock(&lock);
    sleeping.store(true);
    while (generation.load() == job && !within_window(a, index))
        pthread_cond_wait(&wake, &lock);
    sleeping.store(false);
    bool current = generation.load() == job;
    pthread_mutex_unlock(&lock);
    return current;
}

static ahead_account account;  // the helper's own

static uint32_t helper_main(void*)
{
    for (;;) {
        pthread_mutex_lock(&lock);
        while (job_fd < 0)
            pthread_cond_wait(&wake, &lock);
        int fd = job_fd;
        job_fd = -1;
        uint64_t skip = job_skip;
        uint32_t bytes = job_bytes;
        uint32_t job = generation.load();
        pthread_mutex_unlock(&lock);

        DIR* stream = fdopendir(fd);
        if (!stream) {
            close(fd);
            continue;
        }
        account = {};
        uint64_t listed = 0;
        while (struct dirent* d = readdir(stream)) {
            if (++listed <= skip)
                continue;
            uint64_t index = listed - skip;
            if (!wait_for_walk(&account, index, job))
                break;
            // A file the walk has passed already needs nothing, and tells
            // nothing of the tree.
            if (d->d_type == DT_REG && index > taken.load()) {
                uint32_t asked = read_file_ahead(fd, d->d_name, bytes);
                account.asked[index % window_entries] = asked;
                account.bytes += asked;
            }
        }
        closedir(stream);
    }
}

// Hands the helper a new folder, or none (fd -1); the folder before is dropped.
static void hand_over(int fd, uint64_t skip, uint32_t bytes)
{
    pthread_mutex_lock(&lock);
    generation.fetch_add(1);
    if (job_fd >= 0)
        close(job_fd);
    job_fd = fd;
    job_skip = skip;
    job_bytes = bytes;
    taken.store(0);
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
}

void plat_read_ahead_start(plat_dir* dir, uint64_t skip, uint32_t bytes_per_file)
{
    if (helper == helper_none) {
        bool no_memory = false;  // the run goes on without reading ahead
        helper_thread = plat_thread_start(helper_main, nullptr, &no_memory);
        helper = helper_thread == invalid_handle ? helper_failed : helper_running;
    }
    if (helper != helper_running)
        return;
    // Its own listing of the folder, from the start: the walk's goes on where it is.
    hand_over(openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), skip, bytes_per_file);
}

void plat_read_ahead_next()
{
    taken.fetch_add(1);
    if (sleeping.load()) {
        pthread_mutex_lock(&lock);
        pthread_cond_broadcast(&wake);
        pthread_mutex_unlock(&lock);
    }
}

void plat_read_ahead_stop()
{
    if (helper == helper_running)
        hand_over(-1, 0, 0);
}
