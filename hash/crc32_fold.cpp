// CRC-32 by folding with carry-less multiplication, and the choice of the run's engine.
// Folding takes 64-byte chunks with PCLMULQDQ, for x86 and x86-64 processors
// that report the instruction; every other processor, and every other build,
// keeps the slicing-by-4 engine. A
// build configured with QUILLMAR_PORTABLE_CRC keeps it everywhere, so that
// tests run what those processors run.
//
// The running value of a byte stream is M(x) * x^32 mod P(x), the first bit
// of the stream (bit 0 of its first byte) the highest power. A 16-byte piece
// X read little-endian holds, at bit i, the coefficient of x^(127 - i) as
// seen from its own end. Moving X forward by D bits is X * x^D mod P; with X
// cut into its first eight bytes H (x^127..x^64) and its last eight L
// (x^63..x^0), that is H * (x^(64+D) mod P) + L * (x^D mod P), a polynomial of
// fewer than 128 bits again. A carry-less product of two reflected operands
// lands one bit off, and a constant stored as 33 bits (bit m: x^(32-m))
// shifts it by 32 more, so the constants are taken as x^(D+32) for H and
// x^(D-32) for L. Four pieces are kept at once and each moves 512 bits per
// chunk; at the end they are folded onto the last one, whose remainder (the
// running value) crc32_update finds from its 16 bytes.
#include "crc32.h"

// x^n mod P in the reflected form (bit i: x^(31-i)): multiplying by x is one
// shift right, and the x^32 that falls out is P's lower terms, 0xEDB88320.
static constexpr uint32_t x_power(uint32_t n)
{
    uint32_t r = 0x80000000u;  // x^0
    for (uint32_t i = 0; i < n; i++)
        r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    return r;
}
static_assert(x_power(31) == 1u && x_power(32) == 0xEDB88320u, "x^32 mod P is the polynomial's lower terms");

// The 33-bit multiplier for x^n (bit m: x^(32-m)).
static constexpr uint64_t fold_constant(uint32_t n)
{
    return static_cast<uint64_t>(x_power(n)) << 1;
}

#if (defined(__x86_64__) || defined(__i386__)) && !defined(QUILLMAR_PORTABLE_CRC)

#include <cpuid.h>
#include <immintrin.h>

bool crc32_fold_supported()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    return (c & bit_PCLMUL) && (d & bit_SSE2);
}

#define FOLD_TARGET __attribute__((target("sse2,pclmul")))

// x moved forward by the distance whose two constants k holds (H's low, L's high).
FOLD_TARGET static inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

static inline long long as_signed(uint64_t v)
{
    return static_cast<long long>(v);
}

// A 32-bit thread may start with its stack aligned to 4 bytes only (Windows).
#if defined(__i386__)
#define FOLD_ENTRY FOLD_TARGET __attribute__((force_align_arg_pointer))
#else
#define FOLD_ENTRY FOLD_TARGET
#endif

FOLD_ENTRY uint32_t crc32_fold(uint32_t c, const uint8_t* data, uint32_t size)
{
    uint32_t head = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(data) & 15);
    if (size < head + 64)
        return crc32_update(c, data, size);
    c = crc32_update(c, data, head);
    data += head;
    size -= head;

    // Constants of whole folds, so they are fixed when the program is built.
    constexpr uint64_t k512h = fold_constant(512 + 32), k512l = fold_constant(512 - 32);
    constexpr uint64_t k384h = fold_constant(384 + 32), k384l = fold_constant(384 - 32);
    constexpr uint64_t k256h = fold_constant(256 + 32), k256l = fold_constant(256 - 32);
    constexpr uint64_t k128h = fold_constant(128 + 32), k128l = fold_constant(128 - 32);
    const __m128i by512 = _mm_set_epi64x(as_signed(k512l), as_signed(k512h));
    const __m128i by384 = _mm_set_epi64x(as_signed(k384l), as_signed(k384h));
    const __m128i by256 = _mm_set_epi64x(as_signed(k256l), as_signed(k256h));
    const __m128i by128 = _mm_set_epi64x(as_signed(k128l), as_signed(k128h));
    const __m128i* p = reinterpret_cast<const __m128i*>(data);

    // The running value enters as the first 32 bits of the stream, as in the table step.
    __m128i x0 = _mm_xor_si128(_mm_load_si128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = _mm_load_si128(p + 1);
    __m128i x2 = _mm_load_si128(p + 2);
    __m128i x3 = _mm_load_si128(p + 3);
    uint32_t chunks = size / 64;
    for (uint32_t i = 1; i < chunks; i++) {
        p += 4;
        x0 = _mm_xor_si128(fold(x0, by512), _mm_load_si128(p));
        x1 = _mm_xor_si128(fold(x1, by512), _mm_load_si128(p + 1));
        x2 = _mm_xor_si128(fold(x2, by512), _mm_load_si128(p + 2));
        x3 = _mm_xor_si128(fold(x3, by512), _mm_load_si128(p + 3));
    }
    x3 = _mm_xor_si128(x3, _mm_xor_si128(fold(x0, by384), _mm_xor_si128(fold(x1, by256), fold(x2, by128))));

    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x3);
    c = crc32_update(0, last, 16);
    uint32_t done = chunks * 64;
    return crc32_update(c, data + done, size - done);
}

#else

bool crc32_fold_supported()
{
    return false;
}

uint32_t crc32_fold(uint32_t c, const uint8_t* data, uint32_t size)
{
    return crc32_update(c, data, size);
}

#endif

bool crc32_fold_on = crc32_fold_supported();

uint32_t crc32_block(uint32_t c, const uint8_t* data, uint32_t size)
{
    return crc32_fold_on ? crc32_fold(c, data, size) : crc32_update(c, data, size);
}
