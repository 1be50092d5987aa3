// The transform kernels that are the same at every vector width, written once
// over a lane policy W (its vector type, width and lane operations). GCC 12
// cannot inline target intrinsics into a template compiled for the default
// target, so this header is included only by a width's own translation unit,
// after every other header and under that unit's `#pragma GCC target`: the
// templates (and the policy) are then compiled for that target alone, and in an
// unnamed namespace, so that no instantiation leaves its unit.
//
// W provides: Vector; Lanes (a Montgomery modulus and its inverse broadcast);
// width; montgomery_lanes(mont); load(p); store(p, v); broadcast(x); add(a, b, m),
// sub(a, b, m), sub_lazy(a, b, m) (a - b + modulus, for a factor of mul), mul(a, b, m)
// (Montgomery, b below the modulus); mul2(a, b, c, d, m):
// (a b + c d) / 2^32 by one reduction, for residues; add_mod(a, b, p)
// with p broadcast; lower(x, m): x - m where that is smaller as unsigned;
// reduce_once(x, m): the same against m's modulus; and plus(a, b): the
// lane-wise 32-bit sum.
#pragma once

namespace nimparts {
namespace {

template <class W>
void forward_level(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w, const Montgomery& mont) {
    const typename W::Lanes l = W::montgomery_lanes(mont);
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; j += W::width) {
            const typename W::Vector u = W::load(a + s + j), v = W::load(a + s + j + len);
            W::store(a + s + j, W::add(u, v, l));
            W::store(a + s + j + len, W::mul(W::sub_lazy(u, v, l), W::load(w + j), l));
        }
    }
}

template <class W>
void inverse_level(std::uint32_t* a, std::size_t n, std::size_t len, const std::uint32_t* w, const Montgomery& mont) {
    const typename W::Lanes l = W::montgomery_lanes(mont);
    for (std::size_t s = 0; s < n; s += 2 * len) {
        for (std::size_t j = 0; j < len; j += W::width) {
            const typename W::Vector u = W::load(a + s + j), v = W::mul(W::load(a + s + j + len), W::load(w + j), l);
            W::store(a + s + j, W::add(u, v, l));
            W::store(a + s + j + len, W::sub(u, v, l));
        }
    }
}

// Two levels in one pass over the words, half-lengths 2h and h (forward: 2h
// first; inverse: h first), on the four words j, j + h, j + 2h, j + 3h of each
// block of 4h: each word is loaded and stored once for both levels, the
// butterflies and their order per word the same as two single levels', so are
// the words. w2: level 2h's twiddles, w1: level h's. (Measured ahead of two
// single levels at sixteen lanes; at eight, whose sixteen registers it
// overflows, behind.)
template <class W>
void forward_level_pair(std::uint32_t* a, std::size_t n, std::size_t h, const std::uint32_t* w2,
                        const std::uint32_t* w1, const Montgomery& mont) {
    const typename W::Lanes l = W::montgomery_lanes(mont);
    for (std::size_t s = 0; s < n; s += 4 * h) {
        std::uint32_t* b = a + s;
        for (std::size_t j = 0; j < h; j += W::width) {
            const typename W::Vector x0 = W::load(b + j), x1 = W::load(b + j + h), x2 = W::load(b + j + 2 * h),
                                     x3 = W::load(b + j + 3 * h);
            const typename W::Vector y0 = W::add(x0, x2, l), y2 = W::mul(W::sub_lazy(x0, x2, l), W::load(w2 + j), l);
            const typename W::Vector y1 = W::add(x1, x3, l),
                                     y3 = W::mul(W::sub_lazy(x1, x3, l), W::load(w2 + j + h), l);
            const typename W::Vector t = W::load(w1 + j);
            W::store(b + j, W::add(y0, y1, l));
            W::store(b + j + h, W::mul(W::sub_lazy(y0, y1, l), t, l));
            W::store(b + j + 2 * h, W::add(y2, y3, l));
            W::store(b + j + 3 * h, W::mul(W::sub_lazy(y2, y3, l), t, l));
        }
    }
}

template <class W>
void inverse_level_pair(std::uint32_t* a, std::size_t n, std::size_t h, const std::uint32_t* w2,
                        const std::uint32_t* w1, const Montgomery& mont) {
    const typename W::Lanes l = W::montgomery_lanes(mont);
    for (std::size_t s = 0; s < n; s += 4 * h) {
        std::uint32_t* b = a + s;
        for (std::size_t j = 0; j < h; j += W::width) {
            const typename W::Vector t = W::load(w1 + j);
            const typename W::Vector x0 = W::load(b + j), x1 = W::mul(W::load(b + j + h), t, l);
            const typename W::Vector x2 = W::load(b + j + 2 * h), x3 = W::mul(W::load(b + j + 3 * h), t, l);
            const typename W::Vector y0 = W::add(x0, x1, l), y1 = W::sub(x0, x1, l);
            const typename W::Vector y2 = W::mul(W::add(x2, x3, l), W::load(w2 + j), l),
                                     y3 = W::mul(W::sub(x2, x3, l), W::load(w2 + j + h), l);
            W::store(b + j, W::add(y0, y2, l));
            W::store(b + j + 2 * h, W::sub(y0, y2, l));
            W::store(b + j + h, W::add(y1, y3, l));
            W::store(b + j + 3 * h, W::sub(y1, y3, l));
        }
    }
}

// Tile by tile (the sums stay in the first-level cache), the terms in pairs
// that share one reduction: the sums are loaded and stored once per pair of
// terms, and no stream walks rows a power of two apart at once.
template <class W>
void mul_sum_rows(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len,
                  std::size_t terms, const Montgomery& mont) {
    const typename W::Lanes l = W::montgomery_lanes(mont);
    for (std::size_t from = 0; from < len; from += ntt_rows_tile) {
        const std::size_t to = len < from + ntt_rows_tile ? len : from + ntt_rows_tile;
        std::size_t t = 0;
        // The first term (or pair) sets the sums.
        const auto row_b = [&](std::size_t term) { return b + (terms - 1 - term) * len; };
        if (terms % 2 == 1) {
            const std::uint32_t *x = a, *k = row_b(0);
            std::size_t i = from;
            for (; i + W::width <= to; i += W::width) W::store(out + i, W::mul(W::load(x + i), W::load(k + i), l));
            for (; i < to; ++i) out[i] = mont.mul(x[i], k[i]);
            t = 1;
        }
        for (; t < terms; t += 2) {
            const std::uint32_t *x = a + t * len, *y = x + len, *k = row_b(t), *h = row_b(t + 1);
            const bool first = t == 0;
            std::size_t i = from;
            for (; i + W::width <= to; i += W::width) {
                const typename W::Vector pair =
                    W::mul2(W::load(x + i), W::load(k + i), W::load(y + i), W::load(h + i), l);
                W::store(out + i, first ? pair : W::add(W::load(out + i), pair, l));
            }
            for (; i < to; ++i) {
                const std::uint32_t pair = mont.add(mont.mul(x[i], k[i]), mont.mul(y[i], h[i]));
                out[i] = first ? pair : mont.add(out[i], pair);
            }
        }
    }
}

template <class W>
void mul(std::uint32_t* out, const std::uint32_t* a, const std::uint32_t* b, std::size_t len, const Montgomery& mont) {
    const typename W::Lanes l = W::montgomery_lanes(mont);
    std::size_t i = 0;
    for (; i + W::width <= len; i += W::width) W::store(out + i, W::mul(W::load(a + i), W::load(b + i), l));
    for (; i < len; ++i) out[i] = mont.mul(a[i], b[i]);
}

template <class W>
void scale(std::uint32_t* a, std::size_t len, std::uint32_t factor, const Montgomery& mont) {
    const typename W::Lanes l = W::montgomery_lanes(mont);
    const typename W::Vector f = W::broadcast(factor);
    std::size_t i = 0;
    for (; i + W::width <= len; i += W::width) W::store(a + i, W::mul(W::load(a + i), f, l));
    for (; i < len; ++i) a[i] = mont.mul(a[i], factor);
}

template <class W>
void add_residues(std::uint32_t* a, const std::uint32_t* b, std::size_t len, const Modulus& modulus) {
    const std::uint32_t prime = modulus.prime;
    const typename W::Vector p = W::broadcast(prime);
    std::size_t i = 0;
    for (; i + W::width <= len; i += W::width) W::store(a + i, W::add_mod(W::load(a + i), W::load(b + i), p));
    for (; i < len; ++i) a[i] = add_mod(a[i], b[i], prime);
}

// Subtracting 4m, 2m and m where they fit: the wrapped difference is always the
// larger, so the minimum picks the reduced one.
template <class W>
void reduce(std::uint32_t* out, const std::uint32_t* in, std::size_t len, const Montgomery& mont) {
    const typename W::Vector m1 = W::broadcast(mont.modulus);
    const typename W::Vector m2 = W::plus(m1, m1), m4 = W::plus(m2, m2);
    const bool needs4 = (std::uint64_t{mont.modulus} * 4) < (std::uint64_t{1} << 32);
    std::size_t i = 0;
    for (; i + W::width <= len; i += W::width) {
        typename W::Vector x = W::load(in + i);
        if (needs4) x = W::lower(x, m4);
        x = W::lower(x, m2);
        W::store(out + i, W::lower(x, m1));
    }
    for (; i < len; ++i) out[i] = in[i] % mont.modulus;
}

// The Chinese remainder step, lane by lane as crt_combine_one does it word by word.
template <class W>
void crt(std::uint32_t* out, const std::uint32_t* r0, const std::uint32_t* r1, const std::uint32_t* r2,
         std::size_t len, const CrtPlan& c) {
    using V = typename W::Vector;
    const typename W::Lanes l1 = W::montgomery_lanes(c.m1), l2 = W::montgomery_lanes(c.m2), lt = W::montgomery_lanes(c.target.montgomery);
    const V inv01 = W::broadcast(c.inverse_p0_mod_p1), p0_2 = W::broadcast(c.p0_mod_p2);
    const V inv012 = W::broadcast(c.inverse_p0p1_mod_p2), one_2 = W::broadcast(c.one_mod_p2);
    const V one_t = W::broadcast(c.one_mod_target), p0_t = W::broadcast(c.p0_mod_target);
    const V p0p1_t = W::broadcast(c.p0p1_mod_target);
    std::size_t i = 0;
    for (; i + W::width <= len; i += W::width) {
        const V x0 = W::load(r0 + i), x1 = W::load(r1 + i), x2 = W::load(r2 + i);
        const V v1 = W::mul(W::sub(x1, W::reduce_once(x0, l1), l1), inv01, l1);
        const V t = W::sub(W::sub(x2, W::mul(x0, one_2, l2), l2), W::mul(v1, p0_2, l2), l2);
        const V v2 = W::mul(t, inv012, l2);
        W::store(out + i, W::add(W::add(W::mul(x0, one_t, lt), W::mul(v1, p0_t, lt), lt), W::mul(v2, p0p1_t, lt), lt));
    }
    for (; i < len; ++i) out[i] = crt_combine_one(r0[i], r1[i], r2[i], c);
}

}  // namespace
}  // namespace nimparts
