// Win32 console relay: standard output and error written to a console as whole wide characters.
#include "console.h"
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "base.h"

static HANDLE relay_thread = nullptr;
static bool out_relayed = false;
static bool err_relayed = false;
static HANDLE relay_pipe = nullptr;     // the read end
static HANDLE relay_console = nullptr;  // where the text goes

static DWORD WINAPI relay(void*)
{
    static char text[4096 + 4];
    static wchar_t wide[4096 + 4];
    size_t kept = 0;  // the start of a character cut at the end of the last read
    for (;;) {
        DWORD got = 0;
        bool more = ReadFile(relay_pipe, text + kept, 4096, &got, nullptr) && got > 0;
        size_t length = kept + got;
        size_t whole = more ? utf8_whole_length(text, length) : length;
        if (whole > 0) {
            // Bytes that are no UTF-8 come out as U+FFFD.
            int units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(whole), wide, 4096 + 4);
            DWORD written;
            for (int done = 0; done < units; done += static_cast<int>(written))
                if (!WriteConsoleW(relay_console, wide + done, static_cast<DWORD>(units - done), &written, nullptr) ||
                    written == 0)
                    break;
        }
        kept = length - whole;
        memmove(text, text + whole, kept);
        if (!more)
            return 0;
    }
}

static bool is_console(HANDLE h)
{
    DWORD mode;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode);
}

void console_start()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    bool out_console = is_console(out);
    bool err_console = is_console(err);
    if (!out_console && !err_console)
        return;
    // Standard error goes to the console too when only it is one. (A second
    // console beside the first cannot be: a process has one.)
    HANDLE write_end;
    if (!CreatePipe(&relay_pipe, &write_end, nullptr, 1 << 16))
        return;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_TEXT);
    if (fd < 0) {
        CloseHandle(relay_pipe);
        CloseHandle(write_end);
        return;
    }
    // Moving a descriptor onto 1 or 2 closes the console handle it had: keep one of our own.
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, out_console ? out : err, self, &relay_console, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        _close(fd);
        CloseHandle(relay_pipe);
        return;
    }
    fflush(stdout);
    fflush(stderr);
    out_relayed = out_console && _dup2(fd, _fileno(stdout)) == 0;
    if (out_relayed)
        setvbuf(stdout, nullptr, _IONBF, 0);  // a person is watching: each line as it comes
    err_relayed = err_console && _dup2(fd, _fileno(stderr)) == 0;
    _close(fd);
    relay_thread = CreateThread(nullptr, 0, relay, nullptr, 0, nullptr);
    if (!relay_thread)
        return;  // the pipe fills and writes block: cannot be, CreateThread fails only out of memory
    atexit(console_finish);
}

HANDLE console_kept()
{
    return relay_thread ? relay_console : nullptr;
}

void console_finish()
{
    if (!relay_thread)
        return;
    fflush(stdout);
    fflush(stderr);
    // The pipe ends when no descriptor holds its write end.
    if (out_relayed)
        _close(_fileno(stdout));
    if (err_relayed)
        _close(_fileno(stderr));
    WaitForSingleObject(relay_thread, INFINITE);
    CloseHandle(relay_thread);
    relay_thread = nullptr;
}
