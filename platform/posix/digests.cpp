// POSIX backend: the digests, from OpenSSL's libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include "platform.h"
#include "base.h"

// Each algorithm is fetched once per run; hash objects that a file has
// finished with are kept and initialised afresh for the next file, so a file
// costs no allocation.
struct posix_hash;

struct digest_kind {
    uint32_t alg_id;
    const char* name;
    EVP_MD* md;
    posix_hash* spare[8];
    int spares;
};

static digest_kind digest_kinds[] = {
    {0x8003, "MD5", nullptr, {}, 0},
    {0x8004, "SHA1", nullptr, {}, 0},
    {0x800c, "SHA256", nullptr, {}, 0},
    {0x800e, "SHA512", nullptr, {}, 0},
};

struct posix_hash {
    EVP_MD_CTX* ctx;
    digest_kind* kind;
};

// Set when a call failed for want of memory, as far as can be told: OpenSSL
// no longer says why, but when not even a megabyte can be had, memory is
// what ran out.
static std::atomic<bool> memory_short{false};

static bool failed_call()
{
    void* probe = malloc(1 << 20);
    if (!probe)
        memory_short.store(true);
    free(probe);
    return false;
}

bool plat_crypt_out_of_memory()
{
    return memory_short.load();
}

// The algorithm's implementation, fetched at its first use.
static bool fetch(digest_kind* kind)
{
    return kind->md || (kind->md = EVP_MD_fetch(nullptr, kind->name, nullptr)) || failed_call();
}

bool plat_crypt_acquire(uint32_t provider_type, plat_crypt_prov* prov)
{
    *prov = provider_type;
    if (provider_type != 1 && provider_type != 24)
        return false;
    // Fetched here, on the thread that acquires, before any lane hashes.
    for (digest_kind& k : digest_kinds)
        if (((k.alg_id == 0x8003 || k.alg_id == 0x8004) == (provider_type == 1)) && !fetch(&k))
            return false;
    return true;
}

bool plat_crypt_create_hash(plat_crypt_prov, uint32_t alg_id, plat_crypt_hash* hash)
{
    digest_kind* kind = nullptr;
    for (digest_kind& k : digest_kinds)
        if (k.alg_id == alg_id)
            kind = &k;
    if (!kind)
        return false;
    if (!fetch(kind))
        return false;
    posix_hash* h = kind->spares ? kind->spare[--kind->spares] : nullptr;
    if (!h) {
        // Allocation is its only failure.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (!ctx) {
            memory_short.store(true);
            return false;
        }
        h = static_cast<posix_hash*>(mem_alloc(sizeof(posix_hash)));
        h->ctx = ctx;
        h->kind = kind;
    }
    if (!EVP_DigestInit_ex2(h->ctx, kind->md, nullptr)) {
        EVP_MD_CTX_free(h->ctx);
        mem_free(h);
        return failed_call();
    }
    *hash = reinterpret_cast<plat_crypt_hash>(h);
    return true;
}

bool plat_crypt_hash_data(plat_crypt_hash hash, const uint8_t* data, uint32_t size)
{
    return EVP_DigestUpdate(reinterpret_cast<posix_hash*>(hash)->ctx, data, size) == 1;
}

bool plat_crypt_get_hash(plat_crypt_hash hash, uint8_t* out, uint32_t* size)
{
    posix_hash* h = reinterpret_cast<posix_hash*>(hash);
    uint32_t needed = static_cast<uint32_t>(EVP_MD_get_size(h->kind->md));
    if (needed > *size) {
        *size = needed;  // the caller's size check reports it
        return true;
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(h->ctx, out, &length) != 1)
        return false;
    *size = length;
    return true;
}

bool plat_crypt_destroy_hash(plat_crypt_hash hash)
{
    posix_hash* h = reinterpret_cast<posix_hash*>(hash);
    digest_kind* kind = h->kind;
    if (kind->spares < static_cast<int>(sizeof kind->spare / sizeof kind->spare[0])) {
        kind->spare[kind->spares++] = h;
        return true;
    }
    EVP_MD_CTX_free(h->ctx);
    mem_free(h);
    return true;
}

bool plat_crypt_release(plat_crypt_prov)
{
    return true;
}
