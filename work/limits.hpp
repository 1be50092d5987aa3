// The bounds every tool checks its operands and files against: N below 2^30 (so
// that M and 2M fit in 32 bits) and PRIME an odd prime below 2^31 (so that sums
// of two residues fit in 32 bits).
#pragma once

#include <cstdint>

namespace nimparts {

inline constexpr std::int64_t min_n = 2;
inline constexpr std::int64_t max_n = (std::int64_t{1} << 30) - 1;
inline constexpr std::int64_t prime_limit = std::int64_t{1} << 31;  // PRIME < prime_limit

}  // namespace nimparts
