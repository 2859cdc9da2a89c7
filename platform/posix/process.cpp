// POSIX backend: the process, its signals and text, threads and events.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <malloc.h>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include "listing.h"
#include "platform.h"
#include "base.h"

// A caller that ignores SIGPIPE wants the exit code of a closed output, not the signal.
static bool pipe_ignored_at_start = false;
static int saved_argc = 0;
static char** saved_argv = nullptr;

void plat_start(int argc, char** argv)
{
    saved_argc = argc;
    saved_argv = argv;
    // A fatal stop ends the process as plat_exit does: standard output written out.
    set_stop_end(plat_exit);
    // quillmar reads no configuration: neither OpenSSL's file nor OPENSSL_CONF
    // may take its digests away.
    // Its set-up fails only for want of memory, and a library half set up
    // fails later in ways that cannot be told.
    if (!OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr))
        fatal_message(1, "Out of memory\n");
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
    // A closed standard output (quillmar T | head) makes a write fail instead
    // of ending the process on the spot; plat_interrupted takes it as a stop.
    pipe_ignored_at_start = signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    // A writer that opens a file while its read lease is held (files.cpp,
    // plat_no_writer) sends SIGIO, whose default action would end the run.
    signal(SIGIO, SIG_IGN);
#ifdef M_ARENA_MAX
    // Each thread that allocates would get a heap of its own, 64 MiB of
    // address space reserved each: the workers and lanes would pass an
    // address-space limit (ulimit -v) that the memory they use never nears.
    // They allocate little and rarely, so one heap serves them all (measured:
    // no slower on 20,000 small files).
    mallopt(M_ARENA_MAX, 1);
#endif
    // One progress line per file: buffer them fully unless a person is watching.
    if (!isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

const char* started_name()
{
    const char* name = saved_argc > 0 ? saved_argv[0] : "quillmar";
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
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

// Whether SIGINT is caught here (not ignored since the start).
static std::atomic<bool> interrupt_caught{false};

static void on_stop_signal(int sig)
{
    int saved_errno = errno;
    int none = 0;
    // After the first stop, whatever its kind, a Ctrl-C ends the run at once by
    // its own default action, which the system takes without this handler
    // (SIGINT is caught with SA_RESETHAND); another SIGTERM or SIGHUP (a closing
    // terminal sends more than one) comes here and waits for the tidying.
    if (stop_signal.compare_exchange_strong(none, sig)) {
        if (sig != SIGINT && interrupt_caught.load())
            signal(SIGINT, SIG_DFL);
    } else if (sig == SIGINT) {
        // A Ctrl-C after a stop the handler did not see (a closed output).
        signal(sig, SIG_DFL);
        raise(sig);
    }
    errno = saved_errno;
}

void plat_catch_interrupts()
{
    for (int sig : stop_signals) {
        struct sigaction action = {};
        action.sa_handler = on_stop_signal;
        // Reads and writes go on; the main thread looks at the flag.
        action.sa_flags = SA_RESTART | (sig == SIGINT ? SA_RESETHAND : 0);
        sigemptyset(&action.sa_mask);
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            if (sig == SIGINT)
                interrupt_caught.store(true);
            sigaction(sig, &action, nullptr);
        }
    }
}

// Descriptors the backend may hold at once besides the walk's listings and
// digest files: standard input, output and error; the read-ahead's listing
// and the one handed to it, and two for each of its four helpers (a file is
// taken without being opened, then opened: read_ahead.cpp); and the file
// being opened for hashing, through a link's folder.
const uint64_t backend_descriptors = 3 + 2 + 4 * 2 + 3;

uint64_t plat_open_limit()
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return files.rlim_cur > backend_descriptors ? files.rlim_cur - backend_descriptors : 0;
}

bool plat_interrupted()
{
    if (stop_signal.load(std::memory_order_relaxed) != 0)
        return true;
    // Standard output failed (closed by its reader, most often): nothing the
    // run says reaches anyone, so it stops as SIGPIPE would have stopped it.
    // Only the main thread writes standard output.
    if (!ferror_unlocked(stdout))
        return false;
    int none = 0;
    stop_signal.compare_exchange_strong(none, SIGPIPE);
    return true;
}

void plat_exit_interrupted()
{
    fflush(stdout);
    int sig = stop_signal.load();
    if (sig != SIGPIPE || !pipe_ignored_at_start) {
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    _exit(128 + sig);
}

uint32_t plat_ticks()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
}

uint32_t plat_cpu_count()
{
    // The affinity, not the machine's count: a run pinned to one core
    // (taskset) hashes as a one-core machine would.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1;
}

const char* plat_program_suffix()
{
    return "";
}

const char* plat_example_folder()
{
    return "/backup";
}

const char* plat_last_error_text()
{
    int error = errno;
    if (error == ENOTDIR)
        return "not a folder";
    if (error == writer_holds_file)
        return "another process has it open for writing";
    // strerror's texts carry no period or line end.
    return error ? strerror(error) : "failed";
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

bool plat_normalize_path(pchar* dest, const pchar* source)
{
    // Lexical: "." segments go, ".." takes back the segment before it, never
    // climbing above the start of a relative path or the root. Never longer
    // than source.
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
    return true;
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

static void futex_call(std::atomic<uint32_t>* word, int op, uint32_t value, const struct timespec* timeout = nullptr)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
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
    if (timeout_ms == 0)
        return false;
    uint32_t start = plat_ticks();
    e->waiters.fetch_add(1);
    // The kernel sleeps only while the word is still 0; wakes for other
    // reasons come back here and test again.
    bool set = true;
    while (e->state.load() == 0) {
        if (timeout_ms == plat_infinite) {
            futex_call(&e->state, FUTEX_WAIT_PRIVATE, 0);
            continue;
        }
        uint32_t waited = plat_ticks() - start;
        if (waited >= timeout_ms) {
            set = false;
            break;
        }
        uint32_t left = timeout_ms - waited;
        struct timespec timeout = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        futex_call(&e->state, FUTEX_WAIT_PRIVATE, 0, &timeout);
    }
    e->waiters.fetch_sub(1);
    return set || e->state.load() != 0;
}

void plat_event_close(plat_handle event)
{
    posix_event* e = reinterpret_cast<posix_event*>(event);
    e->~posix_event();
    mem_free(e);
}

const size_t thread_stack_bytes = 512 * 1024;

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

plat_handle plat_thread_start(plat_thread_proc proc, void* parameter, bool* no_memory)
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
    // The lanes and read-ahead helpers call nothing deep: a small stack each,
    // not the 8 MiB default, keeps them within a tight address-space limit
    // (ulimit -v).
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, thread_stack_bytes);
    int failed = pthread_create(&start->thread, &attributes, thread_main, start);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // EAGAIN: no room for the thread's stack (or the thread limit reached).
    *no_memory = failed == EAGAIN || failed == ENOMEM;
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
