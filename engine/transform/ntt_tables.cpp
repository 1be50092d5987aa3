// The twiddle tables of the transforms.
#include <bit>
#include <algorithm>
#include <stdexcept>

#include "engine/transform/ntt.hpp"

namespace nimparts {

namespace {

// Entry len + j of each table holds the j-th power of a root of order 2 len (or of its inverse) in
// Montgomery form, so one array holds every level: with size 8, entry 6 is len 4, j 2. Entry 0
// stays zero. 2 len must divide p - 1 at each level, which the callers check through max_log.
NttTables make_tables(const Montgomery& modulus, std::uint32_t generator, int max_log) {
    NttTables tables;
    tables.mont = modulus;
    tables.max_log = max_log;
    const Montgomery& mont = tables.mont;
    const std::uint32_t p = mont.modulus;
    const std::size_t size = std::size_t{1} << std::max(max_log, 1);
    tables.forward.assign(size, 0);
    tables.inverse.assign(size, 0);
    for (std::size_t len = 1; len < size; len *= 2) {
        const std::uint32_t w = mont.power(generator, (p - 1) / (2 * len));
        // By Fermat, w^(p-2) is the inverse of w modulo the prime p.
        const std::uint32_t w_inverse = mont.power(w, p - 2);
        std::uint64_t power = 1, power_inverse = 1;
        for (std::size_t j = 0; j < len; ++j) {
            tables.forward[len + j] = mont.to_form(static_cast<std::uint32_t>(power));
            tables.inverse[len + j] = mont.to_form(static_cast<std::uint32_t>(power_inverse));
            power = power * w % p;
            power_inverse = power_inverse * w_inverse % p;
        }
    }
    tables.forward_lanes.assign(NttTables::lane_rows * 16, 0);
    tables.inverse_lanes.assign(NttTables::lane_rows * 16, 0);
    for (int row = 0; row < NttTables::lane_rows; ++row) {
        const std::size_t h = std::size_t{16} >> row;
        // Level h ends at entry 2h, so a row whose level is not in the table stays zero: with size
        // 8 the first row filled is h = 4, its four twiddles repeated four times.
        if (2 * h > size) continue;
        for (std::size_t k = 0; k < 16; ++k) {
            tables.forward_lanes[row * 16 + k] = tables.forward[h + k % h];
            tables.inverse_lanes[row * 16 + k] = tables.inverse[h + k % h];
        }
    }
    return tables;
}

}  // namespace

NttTables make_ntt_tables(int prime_index, int max_log) {
    if (max_log > ntt_max_log) throw std::length_error("transform longer than the primes allow");
    return make_tables(Montgomery::make(ntt_moduli[prime_index]), ntt_generators[prime_index], max_log);
}

// The largest k with 2^k dividing prime - 1: for 13, 12 = 1100 in binary gives 2.
int ntt_two_adicity(std::uint32_t prime) { return std::countr_zero(prime - 1); }

NttTables make_ntt_tables_for(const Modulus& modulus, int max_log) {
    const std::uint32_t prime = modulus.prime;
    if (max_log > ntt_two_adicity(prime)) throw std::length_error("transform longer than the prime allows");
    // A quadratic non-residue g: g^((p-1)/2^k) then has order exactly 2^k, which
    // is all the tables need of a generator.
    const Montgomery& mont = modulus.montgomery;
    // Half of the nonzero residues of an odd prime are non-residues, so the search ends; for 17,
    // 2^8 is 1 and 3^8 is 16, which picks 3.
    std::uint32_t generator = 2;
    while (mont.power(generator, (prime - 1) / 2) != prime - 1) ++generator;
    return make_tables(mont, generator, max_log);
}

}  // namespace nimparts
