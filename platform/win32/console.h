// Text for a console, written as the console's own wide characters: the C
// runtime hands a console UTF-8 in pieces that may split a character, which
// the console then shows garbled. Part of the Win32 backend only.
#pragma once
#include <windows.h>

// When standard output or standard error is a console, sends what the C
// runtime writes there through a pipe to a thread that writes it with
// WriteConsoleW, whole characters only; both streams share one pipe when both
// are consoles, so their order stays. Call once, first.
void console_start();
// The console the relay writes to, while it runs; else null.
HANDLE console_kept();
// Writes out standard output and error and waits until the thread has put
// all of it on the console; call before the process ends. Nothing without a console.
void console_finish();
