// Win32 backend: digest files and the files that are hashed, opened relative
// to the held folder.
#include <windows.h>
#include <winternl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include "backend.h"
#include "platform.h"
#include "base.h"
#include "path_rules.h"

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

bool plat_link_dangles(const plat_loc& where)
{
    NTSTATUS status;
    HANDLE h = open_in(where, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                       FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &status);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    bool link = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
                (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    CloseHandle(h);
    if (!link)
        return false;
    h = open_in(where, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                FILE_OPEN_FOR_BACKUP_INTENT, &status);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return status == name_not_found || status == path_not_found;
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
    return from_native(open_own(where, GENERIC_READ, FILE_SHARE_READ, true));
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

bool plat_file_remove_own(plat_handle file, const plat_loc& where)
{
    // The name is opened again (the file was made unshared) and removed only
    // when it is the same file: never by name alone, since Wine follows a
    // Unix link even when told not to and would remove the link's target.
    BY_HANDLE_FILE_INFORMATION made, now;
    bool known = GetFileInformationByHandle(to_native(file), &made);
    CloseHandle(to_native(file));
    if (!known)
        return false;
    HANDLE h = open_own(where, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        true);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FILE_DISPOSITION_INFO gone = {TRUE};
    bool removed = GetFileInformationByHandle(h, &now) && now.dwVolumeSerialNumber == made.dwVolumeSerialNumber &&
                   now.nFileIndexHigh == made.nFileIndexHigh && now.nFileIndexLow == made.nFileIndexLow &&
                   SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(h);
    return removed;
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

uint64_t plat_reads_waited()
{
    return 0;  // the walk is not read ahead here
}

void plat_file_ask_cache(plat_handle)
{
}

void plat_file_will_read(plat_handle)
{
    // The sequential scan asked for at open reads ahead already.
}

bool plat_no_writer(plat_handle)
{
    // A file is opened for hashing sharing reads only: while it is open no
    // writer gets in, and one that held it first made the open fail.
    return true;
}

bool plat_no_writer_until_close(plat_handle file)
{
    return plat_no_writer(file);
}

bool plat_file_size(plat_handle file, uint64_t* size)
{
    return size_of(to_native(file), size);
}

static plat_time time_of(const LARGE_INTEGER& t)
{
    return {static_cast<uint32_t>(t.QuadPart), static_cast<uint32_t>(static_cast<uint64_t>(t.QuadPart) >> 32)};
}

bool plat_file_stamp(plat_handle file, plat_stamp* stamp)
{
    // The change time is the basic information's alone.
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(to_native(file), FileBasicInfo, &basic, sizeof basic) ||
        !size_of(to_native(file), &stamp->size))
        return false;
    stamp->write_time = time_of(basic.LastWriteTime);
    stamp->change_time = time_of(basic.ChangeTime);
    return true;
}

bool plat_same_stamp(const plat_stamp& a, const plat_stamp& b)
{
    return a.size == b.size && a.write_time.low == b.write_time.low && a.write_time.high == b.write_time.high &&
           a.change_time.low == b.change_time.low && a.change_time.high == b.change_time.high;
}

bool plat_file_write(plat_handle file, const void* data, uint32_t size)
{
    HANDLE h = to_native(file);
    LARGE_INTEGER start;
    LARGE_INTEGER here = {};
    bool placed = SetFilePointerEx(h, here, &start, FILE_CURRENT) != 0;
    DWORD n = 0;
    BOOL written = WriteFile(h, data, size, &n, nullptr);
    if (written && n == size)
        return true;
    DWORD why = written ? ERROR_DISK_FULL : GetLastError();
    DWORD more = 0;
    if (written && !WriteFile(h, static_cast<const char*>(data) + n, size - n, &more, nullptr))
        why = GetLastError();  // what stopped the write, for the message
    // A full disk took part of the line: cut it off, so the file keeps whole lines only.
    if (placed && SetFilePointerEx(h, start, nullptr, FILE_BEGIN))
        SetEndOfFile(h);
    SetLastError(why);
    return false;
}

const pchar* plat_file_path(plat_handle file)
{
    static wchar_t path[string_units];
    DWORD n = GetFinalPathNameByHandleW(to_native(file), path, string_units, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= string_units)
        return nullptr;
    // Shown as the user types it: without the \\?\ that the system puts first.
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        path[6] = L'\\';
        return path + 6;
    }
    return wcsncmp(path, L"\\\\?\\", 4) == 0 ? path + 4 : path;
}

void plat_file_close(plat_handle file)
{
    CloseHandle(to_native(file));
}
