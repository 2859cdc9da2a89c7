// Win32 backend: the kernel's files, listings, events and threads, the shell's
// argument splitting, and CryptoAPI for the digests (paths: long_path.cpp).
#include <windows.h>
#include <winternl.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include "console.h"
#include "platform.h"
#include "support.h"
#include "path_rules.h"

static HANDLE to_native(plat_handle h)
{
    return reinterpret_cast<HANDLE>(h);
}

static plat_handle from_native(HANDLE h)
{
    return h == INVALID_HANDLE_VALUE ? invalid_handle : reinterpret_cast<plat_handle>(h);
}

// ---- process

// Standard error as the process started with it: the console relay may put
// a pipe in its place.
static HANDLE error_handle = INVALID_HANDLE_VALUE;

void plat_start(int, char**)
{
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
    if (InterlockedExchange(&stop_asked, 1) != 0)
        ExitProcess(STATUS_CONTROL_C_EXIT);  // the second one ends at once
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

bool plat_interrupted()
{
    return InterlockedCompareExchange(&stop_asked, 0, 0) != 0;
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

const char* plat_usage_head()
{
    return "Usage: quillmar.exe [options] <path>\n"
           "Example: quillmar.exe -sha256 \"D:\\Backup\"\n";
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

long long plat_to_integer(const pchar* s)
{
    return wcstoll(s, nullptr, 10);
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

// ---- folders

// "D:" names the current folder of drive D; as a folder to walk it stands for
// the drive's root, which its listing "D:\*.*" shows.
static const pchar* whole_folder(const pchar* path)
{
    static pchar root[4];
    if (path[0] && path[1] == L':' && !path[2]) {
        root[0] = path[0];
        root[1] = L':';
        root[2] = L'\\';
        root[3] = 0;
        return root;
    }
    return path;
}

struct plat_dir {
    HANDLE self;         // the folder, held for its whole walk: listing, identity, final path and time
    bool has_id;
    plat_id id;
    pchar* final;        // its final path once asked for; null before, "" when it cannot be had
    uint8_t* entries;    // a batch of its entries, read through self
    DWORD next;          // offset of the next entry in the batch; entries_end: read the next batch
    bool ended;
    pchar* name;         // the entry given out, terminated
    size_t name_capacity;
};

// The statuses of NtCreateFile that tell what stands under a name (ntstatus.h
// clashes with windows.h).
const NTSTATUS open_failed = static_cast<NTSTATUS>(0xC0000001);
const NTSTATUS access_denied = static_cast<NTSTATUS>(0xC0000022);
const NTSTATUS name_invalid = static_cast<NTSTATUS>(0xC0000033);
const NTSTATUS name_not_found = static_cast<NTSTATUS>(0xC0000034);
const NTSTATUS name_collision = static_cast<NTSTATUS>(0xC0000035);
const NTSTATUS path_not_found = static_cast<NTSTATUS>(0xC000003A);

const DWORD batch_size = 64 * 1024;
const DWORD entries_end = 0xFFFFFFFFu;

// Opens where.name inside the folder where.folder holds, as openat does:
// through the handle, so that the folder's name may change meanwhile
// (NtCreateFile with RootDirectory; options are NtCreateFile's). Without a
// folder, opens where.path. INVALID_HANDLE_VALUE on failure, *status why.
static HANDLE open_in(const plat_loc& where, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                      NTSTATUS* status = nullptr)
{
    NTSTATUS ignored;
    if (!status)
        status = &ignored;
    if (!where.folder || where.folder->self == INVALID_HANDLE_VALUE) {
        DWORD flags = 0;
        if (options & FILE_OPEN_REPARSE_POINT)
            flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        if (options & FILE_DIRECTORY_FILE)
            flags |= FILE_FLAG_BACKUP_SEMANTICS;
        if (options & FILE_SEQUENTIAL_ONLY)
            flags |= FILE_FLAG_SEQUENTIAL_SCAN;
        if (options & FILE_DELETE_ON_CLOSE)
            flags |= FILE_FLAG_DELETE_ON_CLOSE;
        HANDLE h = CreateFileW(where.path, access, share, nullptr,
                               disposition == FILE_CREATE ? CREATE_NEW : OPEN_EXISTING, flags, nullptr);
        DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        *status = !error ? 0
                  : error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? name_collision
                  : error == ERROR_ACCESS_DENIED ? access_denied
                  : error == ERROR_FILE_NOT_FOUND ? name_not_found
                  : error == ERROR_PATH_NOT_FOUND ? path_not_found : open_failed;
        return h;
    }
    size_t length = wstr_length(where.name);
    if (length == 0 || length > 32767) {
        *status = name_invalid;
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(where.name);
    name.Length = static_cast<USHORT>(length * sizeof(pchar));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, where.folder->self, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE h = INVALID_HANDLE_VALUE;
    *status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                           disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return *status < 0 ? INVALID_HANDLE_VALUE : h;
}

// True when the open object is a reparse point itself (a link or junction
// opened with FILE_OPEN_REPARSE_POINT).
static bool is_reparse_point(HANDLE h)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens the folder at where once for the whole of its walk: its listing,
// identity, final path and time go through this handle. Without
// FILE_SHARE_DELETE it cannot be renamed or replaced (nor can the folders
// above it) while it is walked. A folder whose time may not be set is still
// walked. With link null a link at where is followed; otherwise the name
// itself is opened first, and a link is followed only when that open meets
// one (*link then true).
static HANDLE open_folder(const plat_loc& where, bool* link)
{
    const ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const ULONG options = FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT;
    plat_loc folder = where;
    if (!where.folder)
        folder.path = whole_folder(where.path);
    const ULONG tries[] = {link ? static_cast<ULONG>(FILE_OPEN_REPARSE_POINT) : 0u, 0u};
    HANDLE h = INVALID_HANDLE_VALUE;
    for (ULONG follow : tries) {
        h = open_in(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share, FILE_OPEN,
                    options | follow);
        if (h == INVALID_HANDLE_VALUE)
            h = open_in(folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share, FILE_OPEN, options | follow);
        if (h == INVALID_HANDLE_VALUE || !follow || !is_reparse_point(h))
            break;
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        *link = true;
    }
    return h;
}

// Asks an open object for its volume and file index.
static bool identity_of(HANDLE h, plat_id* id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info))
        return false;
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The folder's path with every link and junction resolved, in the \\?\D:\...
// form; false when it cannot be had.
static bool final_path(HANDLE h, pchar* out)
{
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = GetFinalPathNameByHandleW(h, out, string_units, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return n > 0 && n < string_units;
}

// The listed folder's final path, read once; null when it cannot be had.
static const pchar* folder_final_path(plat_dir* dir)
{
    if (!dir->final) {
        static pchar* path = nullptr;
        if (!path)
            path = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
        if (!final_path(dir->self, path))
            path[0] = 0;
        size_t n = wstr_length(path);
        if (n > 0 && path[n - 1] == L'\\')
            path[--n] = 0;  // a drive's root ends in its separator
        dir->final = static_cast<pchar*>(mem_alloc((n + 1) * sizeof(pchar)));
        wstr_copy(dir->final, path);
    }
    return dir->final[0] ? dir->final : nullptr;
}

// True when the final path of an object, own, is the folder's final path
// followed by name: not reached through a link.
static bool is_named_path(const pchar* own, const pchar* folder, const pchar* name)
{
    static_assert(sizeof(pchar) == sizeof(uint16_t), "UTF-16 units");
    size_t n = wstr_length(folder);
    size_t name_length = wstr_length(name);
    if (wstr_length(own) != n + 1 + name_length || own[n] != L'\\' ||
        !path_lies_in(reinterpret_cast<const uint16_t*>(own), n, reinterpret_cast<const uint16_t*>(folder), n))
        return false;
    for (size_t i = 0; i < name_length; i++)
        if (fold_unit(own[n + 1 + i]) != fold_unit(name[i]))
            return false;
    return true;
}

// True when the final path of an object, own, is the top folder's or lies
// below it.
static bool is_below(const pchar* own, const pchar* top)
{
    return path_lies_in(reinterpret_cast<const uint16_t*>(own), wstr_length(own),
                        reinterpret_cast<const uint16_t*>(top), wstr_length(top));
}

// True when the folder open as self was reached through a link from its
// parent although its open did not show one: Wine follows a Unix link even
// then, and shows it only in the name's attributes and in the final path,
// which is not its parent's followed by the name. (Wine's final paths end at
// 260 units: past them the name's attributes alone tell.)
static bool shows_link(const plat_loc& where, HANDLE self)
{
    DWORD attributes = GetFileAttributesW(where.path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    static pchar* own = nullptr;
    if (!own)
        own = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    const pchar* folder = where.folder ? folder_final_path(where.folder) : nullptr;
    if (!folder || !final_path(self, own))
        return false;
    return !is_named_path(own, folder, where.name);
}

plat_dir* plat_list_open(const plat_loc& where, bool* through_link)
{
    // An empty path would list the root of the current drive.
    if (!where.path[0])
        return nullptr;
    if (through_link)
        *through_link = false;
    HANDLE self = open_folder(where, through_link);
    if (self == INVALID_HANDLE_VALUE)
        return nullptr;
    if (through_link && !*through_link)
        *through_link = shows_link(where, self);
    plat_dir* dir = static_cast<plat_dir*>(mem_alloc(sizeof(plat_dir)));
    dir->self = self;
    dir->has_id = identity_of(self, &dir->id);
    dir->final = nullptr;
    dir->entries = static_cast<uint8_t*>(mem_alloc(batch_size));
    dir->next = entries_end;
    dir->ended = false;
    dir->name_capacity = 260;
    dir->name = static_cast<pchar*>(mem_alloc(dir->name_capacity * sizeof(pchar)));
    // The first batch is read now: a folder that cannot be listed is not walked.
    if (GetFileInformationByHandleEx(self, FileIdBothDirectoryInfo, dir->entries, batch_size)) {
        dir->next = 0;
    } else {
        // A drive's root holds no "." or "..": with no entry at all it is empty, not unlisted.
        DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES && error != ERROR_FILE_NOT_FOUND) {
            plat_list_close(dir);
            return nullptr;
        }
        dir->ended = true;
    }
    return dir;
}

bool plat_list_next(plat_dir* dir, plat_entry* entry)
{
    if (dir->next == entries_end) {
        if (dir->ended || !GetFileInformationByHandleEx(dir->self, FileIdBothDirectoryInfo, dir->entries, batch_size)) {
            dir->ended = true;
            return false;
        }
        dir->next = 0;
    }
    const FILE_ID_BOTH_DIR_INFO* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(dir->entries + dir->next);
    dir->next = info->NextEntryOffset ? dir->next + info->NextEntryOffset : entries_end;
    size_t length = info->FileNameLength / sizeof(pchar);
    if (length + 1 > dir->name_capacity) {
        mem_free(dir->name);
        dir->name_capacity = length + 1;
        dir->name = static_cast<pchar*>(mem_alloc(dir->name_capacity * sizeof(pchar)));
    }
    memcpy(dir->name, info->FileName, length * sizeof(pchar));
    dir->name[length] = 0;
    entry->name = dir->name;
    // Junctions and links to folders carry the directory bit; everything else is a file.
    entry->kind = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? entry_folder : entry_file;
    return true;
}

bool plat_list_id(plat_dir* dir, plat_id* id)
{
    if (dir->has_id)
        *id = dir->id;
    return dir->has_id;
}

bool plat_list_inside(plat_dir* dir, plat_dir* top)
{
    const pchar* top_path = folder_final_path(top);
    const pchar* dir_path = folder_final_path(dir);
    return top_path && dir_path && is_below(dir_path, top_path);
}

bool plat_list_write_time(plat_dir* dir, plat_time* time)
{
    FILETIME t;
    if (dir->self == INVALID_HANDLE_VALUE || !GetFileTime(dir->self, nullptr, nullptr, &t))
        return false;
    *time = {t.dwLowDateTime, t.dwHighDateTime};
    return true;
}

bool plat_list_set_write_time(plat_dir* dir, const plat_time& time)
{
    FILETIME t;
    t.dwLowDateTime = time.low;
    t.dwHighDateTime = time.high;
    return dir->self != INVALID_HANDLE_VALUE && SetFileTime(dir->self, nullptr, nullptr, &t) != 0;
}

void plat_list_close(plat_dir* dir)
{
    if (!dir)
        return;
    CloseHandle(dir->self);
    mem_free(dir->final);
    mem_free(dir->entries);
    mem_free(dir->name);
    mem_free(dir);
}

// ---- files

// True when the open object is the regular file named at where itself: no
// reparse point (Windows shows the link itself, opened with
// FILE_FLAG_OPEN_REPARSE_POINT), and its final path is its folder's followed
// by its name (Wine follows a Unix link even so, and shows it only there).
// With one_link, also its name's one hard link. Where Wine cannot give a
// final path (past 260 units) the attributes alone decide.
static bool is_own_file(HANDLE h, const plat_loc& where, bool one_link)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) ||
        (one_link && info.nNumberOfLinks != 1))
        return false;
    static pchar* own = nullptr;
    if (!own)
        own = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    const pchar* folder = where.folder ? folder_final_path(where.folder) : nullptr;
    if (!folder || !final_path(h, own))
        return true;
    return is_named_path(own, folder, where.name);
}

// Opens the digest file at where itself for access (never through a link);
// invalid_handle when anything else stands there.
static HANDLE open_own(const plat_loc& where, ACCESS_MASK access, ULONG share, bool one_link)
{
    HANDLE h = open_in(where, access, share, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (h != INVALID_HANDLE_VALUE && !is_own_file(h, where, one_link)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

static bool size_of(HANDLE h, uint64_t* size)
{
    LARGE_INTEGER n;
    if (!GetFileSizeEx(h, &n))
        return false;
    *size = static_cast<uint64_t>(n.QuadPart);
    return true;
}

bool plat_file_has_data(const plat_loc& where)
{
    HANDLE h = open_own(where, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    uint64_t size = 0;
    bool data = size_of(h, &size) && size != 0;
    CloseHandle(h);
    return data;
}

bool plat_entry_exists(const plat_loc& where)
{
    NTSTATUS status;
    HANDLE h = open_in(where, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                       FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &status);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    // Something that may not be opened stands there all the same.
    return status != name_not_found && status != path_not_found &&
           status != name_invalid && status != open_failed;
}

// A ':' in the name would name a stream of another file: a drive root's
// "D:\D:.sfv" is the stream ".sfv" of a file "D".
static bool names_a_stream(const pchar* path)
{
    const pchar* name = path;
    for (const pchar* p = path; *p; p++)
        if (*p == L'\\')
            name = p + 1;
    for (const pchar* p = name; *p; p++)
        if (*p == L':')
            return true;
    return false;
}

plat_handle plat_file_create(const plat_loc& where)
{
    if (names_a_stream(where.path))
        return invalid_handle;
    // A new file follows nothing: creating fails on any name taken, a
    // dangling link too. A file already there is taken only when it is
    // empty and its own.
    bool exists = false;
    HANDLE h = to_native(plat_file_create_new(where, &exists));
    if (h != INVALID_HANDLE_VALUE || !exists)
        return from_native(h);
    h = open_own(where, GENERIC_WRITE, 0, true);
    uint64_t size = 0;
    if (h != INVALID_HANDLE_VALUE && !(size_of(h, &size) && size == 0)) {
        CloseHandle(h);
        return invalid_handle;
    }
    return from_native(h);
}

plat_handle plat_file_open_own(const plat_loc& where)
{
    return from_native(open_own(where, GENERIC_READ, FILE_SHARE_READ, false));
}

plat_handle plat_file_create_new(const plat_loc& where, bool* exists)
{
    *exists = false;
    if (names_a_stream(where.path))
        return invalid_handle;
    // Creating makes a file only where no entry stands; a link under the name
    // is the entry itself, not followed to a target that may be missing.
    NTSTATUS status;
    HANDLE h = open_in(where, GENERIC_WRITE, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &status);
    *exists = h == INVALID_HANDLE_VALUE && (status == name_collision || status == access_denied);
    return from_native(h);
}

bool plat_file_remove(const plat_loc& where)
{
    // The entry itself goes, whatever stands there: a link, not its target.
    HANDLE h = open_in(where, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

plat_handle plat_file_open_update(const plat_loc& where)
{
    // Append access without write access: every write lands at the end.
    return from_native(open_own(where, GENERIC_READ | FILE_APPEND_DATA, 0, true));
}

plat_handle plat_file_open_read(const plat_loc& where, plat_dir* top, bool* outside)
{
    // Sequential scan: the cache manager reads further ahead of each read, so
    // the disk works on the next block while the lanes hash this one.
    HANDLE h = open_in(where, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
    if (h == INVALID_HANDLE_VALUE || !top)
        return from_native(h);
    *outside = false;
    if (is_own_file(h, where, false))
        return from_native(h);
    // Reached through a link: read only when it leads to a file in the tree.
    static pchar* own = nullptr;
    if (!own)
        own = static_cast<pchar*>(mem_alloc(string_units * sizeof(pchar)));
    const pchar* top_path = folder_final_path(top);
    if (top_path && final_path(h, own) && is_below(own, top_path))
        return from_native(h);
    CloseHandle(h);
    *outside = true;
    return invalid_handle;
}

bool plat_file_read(plat_handle file, void* buffer, uint32_t size, uint32_t* got)
{
    DWORD n = 0;
    if (!ReadFile(to_native(file), buffer, size, &n, nullptr))
        return false;
    *got = n;
    return true;
}

void plat_file_read_ahead(plat_handle, uint32_t)
{
    // The sequential scan asked for at open reads ahead already.
}

bool plat_file_size(plat_handle file, uint64_t* size)
{
    return size_of(to_native(file), size);
}

bool plat_file_stamp(plat_handle file, uint64_t* size, plat_time* write_time)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(to_native(file), &info))
        return false;
    *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    *write_time = {info.ftLastWriteTime.dwLowDateTime, info.ftLastWriteTime.dwHighDateTime};
    return true;
}

bool plat_file_write(plat_handle file, const void* data, uint32_t size)
{
    HANDLE h = to_native(file);
    LARGE_INTEGER start;
    LARGE_INTEGER here = {};
    bool placed = SetFilePointerEx(h, here, &start, FILE_CURRENT) != 0;
    DWORD n = 0;
    if (WriteFile(h, data, size, &n, nullptr) && n == size)
        return true;
    // A full disk took part of the line: cut it off, so the file keeps whole lines only.
    if (placed && SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
        SetEndOfFile(h);
    return false;
}

void plat_file_close(plat_handle file)
{
    CloseHandle(to_native(file));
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

plat_handle plat_thread_start(plat_thread_proc proc, void* parameter)
{
    thread_start* start = static_cast<thread_start*>(mem_alloc(sizeof(thread_start)));
    start->proc = proc;
    start->parameter = parameter;
    DWORD id;
    HANDLE h = CreateThread(nullptr, 0, thread_main, start, 0, &id);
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

// ---- digest provider

bool plat_crypt_acquire(uint32_t provider_type, plat_crypt_prov* prov)
{
    HCRYPTPROV p = 0;
    if (!CryptAcquireContextW(&p, nullptr, nullptr, provider_type, CRYPT_VERIFYCONTEXT))
        return false;
    *prov = static_cast<plat_crypt_prov>(p);
    return true;
}

bool plat_crypt_create_hash(plat_crypt_prov prov, uint32_t alg_id, plat_crypt_hash* hash)
{
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(static_cast<HCRYPTPROV>(prov), alg_id, 0, 0, &h))
        return false;
    *hash = static_cast<plat_crypt_hash>(h);
    return true;
}

bool plat_crypt_hash_data(plat_crypt_hash hash, const uint8_t* data, uint32_t size)
{
    return CryptHashData(static_cast<HCRYPTHASH>(hash), data, size, 0) != 0;
}

bool plat_crypt_get_hash(plat_crypt_hash hash, uint8_t* out, uint32_t* size)
{
    DWORD length = *size;
    if (!CryptGetHashParam(static_cast<HCRYPTHASH>(hash), HP_HASHVAL, out, &length, 0))
        return false;
    *size = length;
    return true;
}

bool plat_crypt_destroy_hash(plat_crypt_hash hash)
{
    return CryptDestroyHash(static_cast<HCRYPTHASH>(hash)) != 0;
}

bool plat_crypt_release(plat_crypt_prov prov)
{
    return CryptReleaseContext(static_cast<HCRYPTPROV>(prov), 0) != 0;
}
