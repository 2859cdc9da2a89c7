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
// finished with are kept by their provider context and initialised afresh for
// the next file, so a file costs no allocation.
struct posix_hash;

struct digest_kind {
    uint32_t alg_id;
    const char* name;
    EVP_MD* md;
};

static digest_kind digest_kinds[] = {
    {0x8003, "MD5", nullptr},
    {0x8004, "SHA1", nullptr},
    {0x800c, "SHA256", nullptr},
    {0x800e, "SHA512", nullptr},
};
const int kind_count = sizeof digest_kinds / sizeof digest_kinds[0];

// A provider context: the spare hash objects of the one thread at a time that
// hashes with it (a lane), so that no two threads share one.
struct posix_provider {
    posix_hash* spare[kind_count][8];
    int spares[kind_count];
};

struct posix_hash {
    EVP_MD_CTX* ctx;
    digest_kind* kind;
    posix_provider* provider;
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
    if (provider_type != 1 && provider_type != 24)
        return false;
    // Fetched here, on the thread that acquires, before any lane hashes.
    for (digest_kind& k : digest_kinds)
        if (((k.alg_id == 0x8003 || k.alg_id == 0x8004) == (provider_type == 1)) && !fetch(&k))
            return false;
    posix_provider* p = static_cast<posix_provider*>(mem_try_alloc(sizeof(posix_provider)));
    if (!p) {
        memory_short.store(true);
        return false;
    }
    memset(p, 0, sizeof *p);
    *prov = reinterpret_cast<plat_crypt_prov>(p);
    return true;
}

bool plat_crypt_create_hash(plat_crypt_prov prov, uint32_t alg_id, plat_crypt_hash* hash)
{
    posix_provider* p = reinterpret_cast<posix_provider*>(prov);
    int k = 0;
    while (k < kind_count && digest_kinds[k].alg_id != alg_id)
        k++;
    if (k == kind_count)
        return false;
    digest_kind* kind = &digest_kinds[k];
    if (!fetch(kind))
        return false;
    posix_hash* h = p->spares[k] ? p->spare[k][--p->spares[k]] : nullptr;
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
        h->provider = p;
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
    posix_provider* p = h->provider;
    int k = static_cast<int>(h->kind - digest_kinds);
    if (p->spares[k] < static_cast<int>(sizeof p->spare[k] / sizeof p->spare[k][0])) {
        p->spare[k][p->spares[k]++] = h;
        return true;
    }
    EVP_MD_CTX_free(h->ctx);
    mem_free(h);
    return true;
}

bool plat_crypt_release(plat_crypt_prov prov)
{
    posix_provider* p = reinterpret_cast<posix_provider*>(prov);
    for (int k = 0; k < kind_count; k++) {
        for (int i = 0; i < p->spares[k]; i++) {
            EVP_MD_CTX_free(p->spare[k][i]->ctx);
            mem_free(p->spare[k][i]);
        }
    }
    mem_free(p);
    return true;
}
