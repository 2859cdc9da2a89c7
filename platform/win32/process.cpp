// Win32 backend: the process, its console and text, threads and events.
#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include "backend.h"
#include "platform.h"
#include "base.h"
#include "path_rules.h"
#include "console.h"

// ---- process

// Standard error as the process started with it: the console relay may put
// a pipe in its place.
static HANDLE error_handle = INVALID_HANDLE_VALUE;

void plat_start(int, char**)
{
    // A fatal stop ends the process as plat_exit does: standard output written out.
    set_stop_end(plat_exit);
    // Names go out as UTF-8 bytes: to a pipe or file as they are, to a console
    // through its wide-character call. The status line on standard error shows names too.
    DWORD mode;
    error_handle = GetStdHandle(STD_ERROR_HANDLE);
    bool out_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    if (out_console || GetConsoleMode(error_handle, &mode))
        SetConsoleOutputCP(CP_UTF8);
    if (!out_console)
        setvbuf(stdout, nullptr, _IOFBF, 1 << 16);  // one line per file: buffer them unless a person is watching
    bool error_console = GetConsoleMode(error_handle, &mode) != 0;
    console_start();
    // The relay took standard error's place: its console is reached through the relay's handle.
    if (error_console && console_kept())
        error_handle = console_kept();
}

pchar** plat_arguments(int* count)
{
    // The vector lives until the process ends.
    pchar** argv = CommandLineToArgvW(GetCommandLineW(), count);
    if (!argv)
        *count = 0;
    return argv;
}

void plat_exit(int code)
{
    fflush(stdout);
    console_finish();
    ExitProcess(static_cast<UINT>(code));
}

// Set by the console's handler thread, read by the main thread.
static volatile LONG stop_asked = 0;

static BOOL WINAPI on_console_event(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    // After the first, only a Ctrl-C ends the run at once; a Ctrl-Break waits
    // for the tidying the first one started.
    if (InterlockedExchange(&stop_asked, 1) != 0 && type == CTRL_C_EVENT)
        ExitProcess(STATUS_CONTROL_C_EXIT);
    // A closed console ends the process as soon as this returns: wait for the
    // main thread, which ends it once the folder times are back.
    if (type == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

void plat_catch_interrupts()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

uint64_t plat_open_limit()
{
    // A process may hold about 16 million handles.
    return 1u << 24;
}

bool plat_interrupted()
{
    if (InterlockedCompareExchange(&stop_asked, 0, 0) != 0)
        return true;
    // Standard output failed (its reader closed the pipe): nothing the run
    // says reaches anyone, so it stops as an interrupt would. Only the main
    // thread writes standard output.
    if (!ferror(stdout))
        return false;
    InterlockedExchange(&stop_asked, 1);
    return true;
}

void plat_exit_interrupted()
{
    fflush(stdout);
    console_finish();
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

uint32_t plat_ticks()
{
    return GetTickCount();
}

uint32_t plat_cpu_count()
{
    // The affinity, not the machine's count: a run pinned to one core hashes
    // as a one-core machine would.
    DWORD_PTR process_mask = 0, system_mask = 0;
    uint32_t count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        for (; process_mask; process_mask &= process_mask - 1)
            count++;
    if (count == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        count = info.dwNumberOfProcessors;
    }
    return count ? count : 1;
}

const char* plat_program_suffix()
{
    return ".exe";
}

const char* plat_example_folder()
{
    return "D:\\Backup";
}

const char* plat_last_error_text()
{
    DWORD error = GetLastError();
    if (error == ERROR_DIRECTORY)
        return "not a folder";
    // Per thread: file workers ask for reasons too.
    static thread_local wchar_t wide[512];
    static thread_local char text[1536];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wide, 512, nullptr);
    // The system's messages end in a period and CR LF: the line is ours to end.
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' '))
        n--;
    if (n > 0 && wide[n - 1] == L'.')
        n--;
    int length = n ? WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text, sizeof text - 1, nullptr,
                                         nullptr)
                   : 0;
    if (length <= 0)
        snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    else
        text[length] = 0;
    return text;
}

uint32_t plat_stderr_columns()
{
    HANDLE err = error_handle;
    DWORD mode;
    if (!GetConsoleMode(err, &mode))
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(err, &info) && info.srWindow.Right > info.srWindow.Left)
        return static_cast<uint32_t>(info.srWindow.Right - info.srWindow.Left + 1);
    return 80;
}

// ---- text

const char* plat_utf8(const pchar* s, size_t* length)
{
    // Main thread only; grows to the longest text converted so far.
    static char* buffer = nullptr;
    static int capacity = 0;
    int needed = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        needed = 1;
    if (needed > capacity) {
        mem_free(buffer);
        capacity = needed + 256;
        buffer = static_cast<char*>(mem_alloc(static_cast<size_t>(capacity)));
    }
    int written = WideCharToMultiByte(CP_UTF8, 0, s, -1, buffer, capacity, nullptr, nullptr);
    if (written <= 0)
        written = 1;
    buffer[written - 1] = 0;
    if (length)
        *length = static_cast<size_t>(written - 1);
    return buffer;
}

// Converts UTF-8 into UTF-16 in *buffer, grown as needed and kept for the
// next call; returns the number of units, or -1 for text that is no UTF-8.
static int to_utf16(const char* s, size_t length, pchar** buffer, int* capacity)
{
    if (length == 0)
        return 0;
    int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, static_cast<int>(length), nullptr, 0);
    if (needed <= 0)
        return -1;
    if (needed + 1 > *capacity) {
        mem_free(*buffer);
        *capacity = needed + 256;
        *buffer = static_cast<pchar*>(mem_alloc(static_cast<size_t>(*capacity) * sizeof(pchar)));
    }
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, static_cast<int>(length), *buffer, *capacity);
}

const pchar* plat_from_utf8(const char* s, size_t length)
{
    static pchar* buffer = nullptr;
    static int capacity = 0;
    if (memchr(s, 0, length))
        return nullptr;
    int units = to_utf16(s, length, &buffer, &capacity);
    if (units < 0)
        return nullptr;
    if (!buffer) {
        capacity = 256;
        buffer = static_cast<pchar*>(mem_alloc(static_cast<size_t>(capacity) * sizeof(pchar)));
    }
    buffer[units] = 0;
    return buffer;
}

// A name as the file system compares it: its UTF-16 units in upper case
// (the invariant mapping, as NTFS's table maps letters). Text that is no
// UTF-8 keeps its bytes, and compares only with the same bytes.
struct name_key {
    pchar* units = nullptr;
    int capacity = 0;
    int length = 0;  // -1: not UTF-8
};

static void make_key(name_key* key, const char* name, size_t length)
{
    key->length = to_utf16(name, length, &key->units, &key->capacity);
    if (key->length > 0)
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, key->units, key->length, key->units, key->length);
}

bool plat_same_name(const char* a, size_t a_length, const char* b, size_t b_length)
{
    static name_key ka, kb;
    make_key(&ka, a, a_length);
    make_key(&kb, b, b_length);
    if (ka.length < 0 || kb.length < 0)
        return ka.length < 0 && kb.length < 0 && a_length == b_length && memcmp(a, b, a_length) == 0;
    return ka.length == kb.length && memcmp(ka.units, kb.units, static_cast<size_t>(ka.length) * sizeof(pchar)) == 0;
}

uint32_t plat_name_hash(const char* name, size_t length)
{
    // FNV-1a over the key's units, or over the bytes of text that is no UTF-8.
    static name_key key;
    make_key(&key, name, length);
    uint32_t h = 2166136261u;
    if (key.length < 0) {
        for (size_t i = 0; i < length; i++)
            h = (h ^ static_cast<uint8_t>(name[i])) * 16777619u;
        return h;
    }
    for (int i = 0; i < key.length; i++)
        h = (h ^ static_cast<uint16_t>(key.units[i])) * 16777619u;
    return h;
}

bool plat_is_drive(const pchar* name)
{
    // A ':' is no part of a file name: "D:\D:.sfv" would name the stream
    // ".sfv" of a file "D".
    return name[0] && name[1] == L':' && !name[2];
}

const pchar* plat_folder_name(const pchar* path)
{
    // A normalised path is absolute and canonical: only a drive root needs telling.
    const pchar* name = path;
    for (const pchar* p = path; *p; p++)
        if (*p == L'\\')
            name = p + 1;
    if (name[0] == L'.' && (!name[1] || (name[1] == L'.' && !name[2])))
        return nullptr;  // a path of 260 units or more is not canonicalised: left without a name
    return plat_is_drive(name) ? name + 2 : name;
}

// ---- reading ahead of the walk

// Windows reads ahead within a file (sequential scan) but has no hint that
// starts reading a file before its first read: nothing is asked ahead.
void plat_read_ahead_start(plat_dir*, uint64_t, uint32_t) {}

void plat_read_ahead_next() {}

void plat_read_ahead_stop() {}

// ---- threads and events

plat_handle plat_event_create(bool signalled)
{
    HANDLE h = CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
    return h ? reinterpret_cast<plat_handle>(h) : invalid_handle;
}

void plat_event_set(plat_handle event)
{
    SetEvent(to_native(event));
}

void plat_event_reset(plat_handle event)
{
    ResetEvent(to_native(event));
}

bool plat_event_wait(plat_handle event, uint32_t timeout_ms)
{
    return WaitForSingleObject(to_native(event), timeout_ms) == WAIT_OBJECT_0;
}

void plat_event_close(plat_handle event)
{
    CloseHandle(to_native(event));
}

// The lanes' procedures use the C calling convention; a 32-bit thread
// procedure is __stdcall, so each thread starts here and calls its procedure.
struct thread_start {
    plat_thread_proc proc;
    void* parameter;
};

static DWORD WINAPI thread_main(LPVOID p)
{
    thread_start start = *static_cast<thread_start*>(p);
    mem_free(p);
    return start.proc(start.parameter);
}

plat_handle plat_thread_start(plat_thread_proc proc, void* parameter, bool* no_memory)
{
    thread_start* start = static_cast<thread_start*>(mem_alloc(sizeof(thread_start)));
    start->proc = proc;
    start->parameter = parameter;
    DWORD id;
    HANDLE h = CreateThread(nullptr, 0, thread_main, start, 0, &id);
    DWORD error = h ? 0 : GetLastError();
    *no_memory = error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY || error == ERROR_COMMITMENT_LIMIT;
    if (!h) {
        mem_free(start);
        return invalid_handle;
    }
    return reinterpret_cast<plat_handle>(h);
}

void plat_thread_join(plat_handle thread)
{
    WaitForSingleObject(to_native(thread), INFINITE);
    CloseHandle(to_native(thread));
}
