// Where the vector kernels get their instructions. In the tool the processor's
// own: the AVX2 and AVX-512 kernels carry target attributes of their own and
// the rest of the binary stays baseline x86-64. Every sixteen-lane function is
// marked `__attribute__((target(NIMPARTS_AVX512_TARGET)))`, never with the
// instruction set spelled out, so that one switch can change where those come
// from.
//
// The switch is NIMPARTS_EMULATE_AVX512, set only for a test build: the same
// sources are then compiled against SIMDe's portable AVX-512 (Debian's
// libsimde-dev) on top of AVX2, so that the tests run the sixteen-lane kernels
// and compare them with the scalar path on processors that lack AVX-512. The
// few masked forms this SIMDe lacks are spelled out below from what it has,
// lane by lane, touching only the memory of the lanes a mask selects, as the
// instructions do.
#pragma once

#include <immintrin.h>

#if defined(NIMPARTS_EMULATE_AVX512)

#include <cstdint>
#include <cstring>

#define SIMDE_X86_AVX512F_ENABLE_NATIVE_ALIASES
#define SIMDE_X86_AVX512BW_ENABLE_NATIVE_ALIASES
#define SIMDE_X86_AVX512DQ_ENABLE_NATIVE_ALIASES
#define SIMDE_X86_AVX512VL_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

// GCC's own declarations of these types came with immintrin.h above; from here
// on the kernels' spelling of them means SIMDe's.
#define __m512i simde__m512i
#define __m512d simde__m512d
#define __m512 simde__m512
#define __mmask16 simde__mmask16
#define __mmask8 simde__mmask8

namespace nimparts::emulated {

inline simde__m512i maskz_loadu_epi32(simde__mmask16 k, const void* p) {
    alignas(64) std::uint32_t lanes[16] = {};
    for (int i = 0; i < 16; ++i) {
        if ((k >> i) & 1) std::memcpy(&lanes[i], static_cast<const char*>(p) + 4 * i, 4);
    }
    return simde_mm512_load_si512(lanes);
}

inline void mask_storeu_epi32(void* p, simde__mmask16 k, simde__m512i v) {
    alignas(64) std::uint32_t lanes[16];
    simde_mm512_store_si512(lanes, v);
    for (int i = 0; i < 16; ++i) {
        if ((k >> i) & 1) std::memcpy(static_cast<char*>(p) + 4 * i, &lanes[i], 4);
    }
}

// Lanes 0 .. 15 of the 32 words b, a (b the low half), from word `shift` on.
inline simde__m512i maskz_alignr_epi32(simde__mmask16 k, simde__m512i a, simde__m512i b, int shift) {
    alignas(64) std::uint32_t words[32];
    simde_mm512_store_si512(words, b);
    simde_mm512_store_si512(words + 16, a);
    alignas(64) std::uint32_t lanes[16];
    for (int i = 0; i < 16; ++i) lanes[i] = (k >> i) & 1 ? words[(i + (shift & 15)) % 32] : 0u;
    return simde_mm512_load_si512(lanes);
}

inline simde__m512 maskz_movehdup_ps(simde__mmask16 k, simde__m512 a) {
    alignas(64) std::uint32_t words[16];
    simde_mm512_store_si512(words, simde_mm512_castps_si512(a));
    alignas(64) std::uint32_t lanes[16];
    for (int i = 0; i < 16; ++i) lanes[i] = (k >> i) & 1 ? words[i | 1] : 0u;
    return simde_mm512_castsi512_ps(simde_mm512_load_si512(lanes));
}

inline simde__m512i maskz_srli_epi64(simde__mmask8 k, simde__m512i a, unsigned shift) {
    return simde_mm512_maskz_mov_epi64(k, simde_mm512_srli_epi64(a, shift));
}

}  // namespace nimparts::emulated

#define _mm512_maskz_loadu_epi32(k, p) ::nimparts::emulated::maskz_loadu_epi32(k, p)
#define _mm512_mask_storeu_epi32(p, k, v) ::nimparts::emulated::mask_storeu_epi32(p, k, v)
#define _mm512_maskz_alignr_epi32(k, a, b, shift) ::nimparts::emulated::maskz_alignr_epi32(k, a, b, shift)
#define _mm512_maskz_movehdup_ps(k, a) ::nimparts::emulated::maskz_movehdup_ps(k, a)
#define _mm512_maskz_srli_epi64(k, a, shift) ::nimparts::emulated::maskz_srli_epi64(k, a, shift)

// The emulation is built from AVX2's instructions.
#define NIMPARTS_AVX512_TARGET "avx2,fma"

#else

#define NIMPARTS_AVX512_TARGET "avx512f"

#endif

// The same target for a stretch of code, as a pragma (the transforms' width
// templates are compiled under it).
#define NIMPARTS_AVX512_PRAGMA_STRING(text) _Pragma(#text)
#define NIMPARTS_AVX512_PRAGMA_TARGET(isa) NIMPARTS_AVX512_PRAGMA_STRING(GCC target(isa))
#define NIMPARTS_AVX512_PUSH_TARGET _Pragma("GCC push_options") NIMPARTS_AVX512_PRAGMA_TARGET(NIMPARTS_AVX512_TARGET)
