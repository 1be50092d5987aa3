// The primes exp_bench's files share: one near 2^31 that allows one transform
// prime (15 * 2^27 + 1), like the primes of exact tables.
#pragma once

#include <cstdint>

namespace nimparts::bench {

inline constexpr std::uint32_t one_prime_bench_prime = 2013265921u;

}  // namespace nimparts::bench
