// Win32 backend: the digests, from CryptoAPI.
#include <windows.h>
#include <wincrypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include "backend.h"
#include "platform.h"
#include "path_rules.h"

// Wraps CryptoAPI hashing behind plain handles: a caller acquires a provider, creates a hash from
// it, feeds data in any number of calls, reads the value, then destroys the hash and releases the
// provider. Creating a hash records a shortage of memory in a flag that any thread may read
// through plat_crypt_out_of_memory.
bool plat_crypt_acquire(uint32_t provider_type, plat_crypt_prov* prov)
{
    HCRYPTPROV p = 0;
    // A verify context needs no key container, which is enough for hashing; on failure *prov is
    // left unchanged.
    if (!CryptAcquireContextW(&p, nullptr, nullptr, provider_type, CRYPT_VERIFYCONTEXT))
        return false;
    *prov = static_cast<plat_crypt_prov>(p);
    return true;
}

// Set when a provider call failed for want of memory; any thread.
static volatile LONG memory_short = 0;

bool plat_crypt_out_of_memory()
{
    // Exchanging 0 for 0 reads the flag atomically without changing it; nothing shown clears it
    // once set.
    return InterlockedCompareExchange(&memory_short, 0, 0) != 0;
}

bool plat_crypt_create_hash(plat_crypt_prov prov, uint32_t alg_id, plat_crypt_hash* hash)
{
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(static_cast<HCRYPTPROV>(prov), alg_id, 0, 0, &h)) {
        DWORD why = GetLastError();
        // Any of these four codes counts as a shortage of memory; other failures return false
        // without setting the flag.
        if (why == static_cast<DWORD>(NTE_NO_MEMORY) || why == ERROR_NOT_ENOUGH_MEMORY ||
            why == ERROR_OUTOFMEMORY || why == static_cast<DWORD>(E_OUTOFMEMORY))
            InterlockedExchange(&memory_short, 1);
        return false;
    }
    *hash = static_cast<plat_crypt_hash>(h);
    return true;
}

bool plat_crypt_hash_data(plat_crypt_hash hash, const uint8_t* data, uint32_t size)
{
    return CryptHashData(static_cast<HCRYPTHASH>(hash), data, size, 0) != 0;
}

bool plat_crypt_get_hash(plat_crypt_hash hash, uint8_t* out, uint32_t* size)
{
    // *size goes in as the room in out and comes back as the digest's length; on failure it keeps
    // its value.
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
