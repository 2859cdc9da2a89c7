// Win32 backend: folders, each held as one handle for its whole walk and
// listed through it.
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

const DWORD batch_size = 64 * 1024;
const DWORD entries_end = 0xFFFFFFFFu;

// Opens where.name inside the folder where.folder holds, as openat does:
// through the handle, so that the folder's name may change meanwhile
// (NtCreateFile with RootDirectory; options are NtCreateFile's). Without a
// folder, opens where.path. INVALID_HANDLE_VALUE on failure, *status why.
HANDLE open_in(const plat_loc& where, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                      NTSTATUS* status)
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
        SetLastError(ERROR_INVALID_NAME);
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
    if (*status < 0)
        SetLastError(RtlNtStatusToDosError(*status));  // for plat_last_error_text, as CreateFileW sets it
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
bool final_path(HANDLE h, pchar* out)
{
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = GetFinalPathNameByHandleW(h, out, string_units, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    return n > 0 && n < string_units;
}

// The listed folder's final path, read once; null when it cannot be had.
const pchar* folder_final_path(plat_dir* dir)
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
bool is_named_path(const pchar* own, const pchar* folder, const pchar* name)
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
bool is_below(const pchar* own, const pchar* top)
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
    if (!where.path[0]) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    if (through_link)
        *through_link = false;
    HANDLE self = open_folder(where, through_link);
    if (self == INVALID_HANDLE_VALUE)
        return nullptr;
    if (through_link && !*through_link)
        *through_link = shows_link(where, self);
    plat_dir* dir = static_cast<plat_dir*>(mem_alloc(sizeof(plat_dir)));
    dir->self = self;
    dir->lock = INVALID_HANDLE_VALUE;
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
            // A file opened where a folder was wanted (CreateFileW opens either).
            BY_HANDLE_FILE_INFORMATION info;
            if (GetFileInformationByHandle(self, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                error = ERROR_DIRECTORY;
            plat_list_close(dir);
            SetLastError(error);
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
    entry->link = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Only a link's target is looked for, so a listing of plain files costs nothing more.
    entry->dangling = entry->link && !(info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                      plat_link_dangles({dir, dir->name, nullptr});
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

bool plat_list_lock(plat_dir* dir)
{
    // A handle that may add files to the folder and shares that with no
    // other: a second run's such handle meets a sharing violation. Every
    // other open of the folder, the run's own, asks no such access.
    dir->lock = ReOpenFile(dir->self, FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           FILE_FLAG_BACKUP_SEMANTICS);
    return dir->lock != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION;
}

void plat_list_close(plat_dir* dir)
{
    if (!dir)
        return;
    if (dir->lock != INVALID_HANDLE_VALUE)
        CloseHandle(dir->lock);
    CloseHandle(dir->self);
    mem_free(dir->final);
    mem_free(dir->entries);
    mem_free(dir->name);
    mem_free(dir);
}
