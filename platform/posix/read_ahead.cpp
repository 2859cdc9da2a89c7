// Reading ahead of the walk: helper threads list the folder in hand a
// second time and look up the files that come next, so that the disk
// serves their inodes several at once while the walk opens one; a file of a
// block or more is also opened, asked for and closed at once, and the kernel
// goes on reading it (a smaller one goes into a batch, whose reader asks for
// its bytes through the descriptor the batch holds). A helper holds no file
// open. Several helpers share the folder's entries, each waiting for the
// inode of its own file while the others ask.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include "listing.h"
#include "platform.h"

// How far the helpers may run ahead of the walk: enough entries to keep the
// disk busy through a folder of small files, and few enough bytes that the
// pages they asked for are still cached when the walk comes to them.
const uint64_t window_entries = 128;
const uint64_t window_bytes = 64u << 20;
// Helpers at most. Each after the first is started by a helper, only when a
// folder is read ahead and all of them are busy asking, so a cached tree
// starts none and a tree of one cold folder few.
const int helpers_most = 4;

// Walk side only: whether the first helper was started (or could not be).
enum helper_state { helper_none, helper_running, helper_failed };
static helper_state helper = helper_none;

// Under lock: the folder handed over, the listing being read ahead and the
// account of what was asked for in it.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int job_fd = -1;          // handed over by the walk, not yet taken by a helper
static uint64_t job_skip = 0;
static uint32_t job_bytes = 0;
static DIR* stream = nullptr;    // the listing being read ahead; closed by the helper that finds it done
static uint32_t stream_job = 0;  // the generation it belongs to
static bool stream_ended = false;
static int stream_users = 0;     // helpers asking for one of its files now
static uint64_t listed = 0;      // entries it gave, "." and ".." included
static uint64_t skip = 0;        // entries the walk had taken before the start
static uint32_t bytes_per_file = 0;
static int helpers = 0;          // started
static int idle = 0;             // started and waiting for work
static bool start_failed = false;

// The account of one folder: entries are numbered from 1 after the ones the
// walk had taken at the start. A helper that takes an entry books the most it
// may ask for it, and the bytes it asked for once it knows the file's size,
// so helpers asking at once stay within the window together.
static uint32_t asked[window_entries];  // bytes booked for entry n, at n % window_entries
static uint64_t released = 0;            // entries the walk has taken, as far as bytes goes
static uint64_t booked = 0;             // bytes booked for entries after released

// Lock-free, so that the walk's side of each entry costs no system call.
static std::atomic<uint32_t> generation{0};  // moves on at every start and stop
static std::atomic<uint64_t> taken{0};       // entries the walk took since the start
static std::atomic<int> sleepers{0};         // helpers waiting for the walk

// Looks the file up, which brings in the inode that the walk's open would
// wait for. A regular file of a block (bytes) or more is also asked for its
// first block: opened without following a link and only when it is a regular
// file (a device or FIFO put under the name meanwhile is never opened), and
// never read, so the file's times and whoever watches its reads see nothing.
// A smaller one goes into a batch, whose reader asks for its bytes through
// the descriptor the batch holds. Returns the bytes asked for.
static uint32_t read_file_ahead(int folder, const char* name, uint32_t bytes)
{
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || bytes == 0 ||
        st.st_size < static_cast<off_t>(bytes))
        return 0;
    int fd = open_regular(folder, name, O_RDONLY | O_NOFOLLOW, &st);
    if (fd < 0)
        return 0;
    posix_fadvise(fd, 0, bytes, POSIX_FADV_WILLNEED);
    close(fd);
    return bytes;
}

// Under lock: true when entry number index lies within the window ahead of
// the walk.
static bool within_window(uint64_t index)
{
    uint64_t walk = taken.load();
    for (; released < walk; released++) {
        booked -= asked[(released + 1) % window_entries];
        asked[(released + 1) % window_entries] = 0;
    }
    return index <= walk + window_entries && booked < window_bytes;
}

// Under lock: the listing read ahead is no longer of the folder in hand, or
// has ended.
static bool stream_done()
{
    return stream && (stream_job != generation.load() || stream_ended);
}

// Under lock: the helper that finds the listing done, with no helper still
// asking for one of its files, closes it.
static void drop_stream()
{
    if (stream_done() && stream_users == 0) {
        closedir(stream);
        stream = nullptr;
    }
}

// Under lock: takes the folder handed over when the listing before is gone.
static void take_job()
{
    drop_stream();
    if (job_fd < 0 || stream)
        return;
    int fd = job_fd;
    job_fd = -1;
    stream = fdopendir(fd);
    if (!stream) {
        close(fd);
        return;
    }
    stream_job = generation.load();
    stream_ended = false;
    listed = 0;
    skip = job_skip;
    bytes_per_file = job_bytes;
    released = 0;
    booked = 0;
    memset(asked, 0, sizeof asked);
    pthread_cond_broadcast(&wake);  // helpers that found the listing before still in use
}

static uint32_t helper_main(void*);

// Under lock: one more helper when every one is busy and the folder has more
// to ask for; none is missed when it cannot be started.
static void add_helper()
{
    if (idle > 0 || helpers >= helpers_most || start_failed)
        return;
    bool no_memory = false;
    if (plat_thread_start(helper_main, nullptr, &no_memory) == invalid_handle)
        start_failed = true;
    else
        helpers++;
}

static uint32_t helper_main(void*)
{
    char name[NAME_MAX + 1];
    pthread_mutex_lock(&lock);
    for (;;) {
        take_job();
        if (!stream || stream_done()) {
            idle++;
            pthread_cond_wait(&wake, &lock);
            idle--;
            continue;
        }
        uint64_t index = listed + 1 > skip ? listed + 1 - skip : 0;
        if (index > 0 && !within_window(index)) {
            // The walk adds to taken before it looks at sleepers, and a helper
            // counts itself in before it looks at taken again, so one of them
            // always sees the other.
            sleepers.fetch_add(1);
            if (!within_window(index)) {
                idle++;
                pthread_cond_wait(&wake, &lock);
                idle--;
            }
            sleepers.fetch_sub(1);
            continue;
        }
        struct dirent* d = readdir(stream);
        if (!d) {
            stream_ended = true;
            drop_stream();
            continue;
        }
        listed++;
        // A file the walk has passed already needs nothing, and tells
        // nothing of the tree.
        if (index == 0 || d->d_type != DT_REG || index <= taken.load())
            continue;
        size_t length = strlen(d->d_name);
        memcpy(name, d->d_name, length + 1);
        asked[index % window_entries] = bytes_per_file;
        booked += bytes_per_file;
        uint32_t job = stream_job;
        uint32_t bytes = bytes_per_file;
        int folder = dirfd(stream);
        stream_users++;
        add_helper();
        pthread_mutex_unlock(&lock);

        uint32_t got = read_file_ahead(folder, name, bytes);

        pthread_mutex_lock(&lock);
        stream_users--;
        // Booked until the walk passes the entry; the walk passing it first
        // took the booking off already.
        if (job == stream_job && index > released) {
            booked -= asked[index % window_entries] - got;
            asked[index % window_entries] = got;
            if (sleepers.load() > 0)
                pthread_cond_broadcast(&wake);  // a helper waiting for bytes may go on
        }
        drop_stream();
    }
}

// Hands the helpers a new folder, or none (fd -1); the folder before is dropped.
static void hand_over(int fd, uint64_t skip_entries, uint32_t bytes)
{
    pthread_mutex_lock(&lock);
    generation.fetch_add(1);
    if (job_fd >= 0)
        close(job_fd);
    job_fd = fd;
    job_skip = skip_entries;
    job_bytes = bytes;
    taken.store(0);
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&lock);
}

void plat_read_ahead_start(plat_dir* dir, uint64_t skip_entries, uint32_t bytes)
{
    if (helper == helper_none) {
        bool no_memory = false;  // the run goes on without reading ahead
        pthread_mutex_lock(&lock);
        bool started = plat_thread_start(helper_main, nullptr, &no_memory) != invalid_handle;
        if (started)
            helpers++;
        pthread_mutex_unlock(&lock);
        helper = started ? helper_running : helper_failed;
    }
    if (helper != helper_running)
        return;
    // Its own listing of the folder, from the start: the walk's goes on where it is.
    hand_over(openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), skip_entries, bytes);
}

void plat_read_ahead_next()
{
    taken.fetch_add(1);
    if (sleepers.load() > 0) {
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
