// Single-core speed of each engine quillmar uses, measured through its own
// code (crc32_block, crc32_update and the platform's digest provider) over
// one block. Prints "speed alg=<name> mb_s=<MB/s>" lines, MB being 10^6
// bytes: crc32 is the engine the run chooses (path=fold or path=table),
// crc32-table the portable slicing-by-4 engine.
// Usage: algo_speed [block-bytes] [seconds-per-algorithm]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "algorithms.h"
#include "crc32.h"
#include "base.h"

static double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// MB/s of hash_one (which hashes one block) over at least the given seconds.
template <typename F> static double speed_of(F hash_one, uint32_t block, double seconds)
{
    hash_one();  // one untimed pass warms the caches and the code
    uint64_t bytes = 0;
    double start = now_seconds();
    do {
        hash_one();
        bytes += block;
    } while (now_seconds() - start < seconds);
    return static_cast<double>(bytes) / (now_seconds() - start) / 1e6;
}

int main(int argc, char** argv)
{
    uint32_t block = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 8388608u;
    double seconds = argc > 2 ? strtod(argv[2], nullptr) : 1.0;
    uint8_t* data = static_cast<uint8_t*>(mem_alloc(block));
    uint32_t x = 2463534242u;
    for (uint32_t i = 0; i < block; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<uint8_t>(x);
    }
    crc32_build_table();

    uint32_t crc = 0xFFFFFFFFu;
    double chosen = speed_of([&] { crc = crc32_block(crc, data, block); }, block, seconds);
    printf("speed alg=crc32 path=%s mb_s=%.0f\n", crc32_fold_on ? "fold" : "table", chosen);
    double table = speed_of([&] { crc = crc32_update(crc, data, block); }, block, seconds);
    printf("speed alg=crc32-table mb_s=%.0f\n", table);
    fflush(stdout);
    if (crc == 0x12345678u)  // keeps the CRC loops from being optimised away
        puts("");

    const char* names[alg_count] = {"crc32", "md5", "sha1", "sha256", "sha512"};
    for (int a = 0; a < alg_count; a++) {
        if (a == alg_sfv)
            continue;
        plat_crypt_prov prov = 0;
        plat_crypt_hash hash = 0;
        if (!plat_crypt_acquire(algorithms[a].provider_type, &prov) ||
            !plat_crypt_create_hash(prov, algorithms[a].alg_id, &hash)) {
            fprintf(stderr, "algo_speed: no provider for %s\n", names[a]);
            return 3;
        }
        bool ok = true;
        double mb_s = speed_of([&] { ok = plat_crypt_hash_data(hash, data, block) && ok; }, block, seconds);
        if (!ok)
            return 3;
        uint8_t out[max_digest_size];
        uint32_t size = sizeof out;
        plat_crypt_get_hash(hash, out, &size);
        plat_crypt_destroy_hash(hash);
        plat_crypt_release(prov);
        printf("speed alg=%s mb_s=%.0f\n", names[a], mb_s);
        fflush(stdout);
    }
    mem_free(data);
    return 0;
}
