// What the Win32 backend's files share: handles, the held folder and opens
// relative to it. Part of the Win32 backend only.
#pragma once
#include <windows.h>
#include <winternl.h>
#include "platform.h"

inline HANDLE to_native(plat_handle h)
{
    return reinterpret_cast<HANDLE>(h);
}

inline plat_handle from_native(HANDLE h)
{
    return h == INVALID_HANDLE_VALUE ? invalid_handle : reinterpret_cast<plat_handle>(h);
}

struct plat_dir {
    HANDLE self;         // the folder, held for its whole walk: listing, identity, final path and time
    HANDLE lock;         // plat_list_lock's handle, or INVALID_HANDLE_VALUE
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

// Opens where.name inside the folder where.folder holds, through its handle
// (NtCreateFile's access, share, disposition and options); without a folder,
// where.path. INVALID_HANDLE_VALUE on failure, *status why.
HANDLE open_in(const plat_loc& where, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
               NTSTATUS* status = nullptr);
// The object's path with every link and junction resolved; false when it cannot be had.
bool final_path(HANDLE h, pchar* out);
// The listed folder's final path, read once; null when it cannot be had.
const pchar* folder_final_path(plat_dir* dir);
// True when own, an object's final path, is the folder's final path followed by name.
bool is_named_path(const pchar* own, const pchar* folder, const pchar* name);
// True when own, an object's final path, is the top folder's or lies below it.
bool is_below(const pchar* own, const pchar* top);
