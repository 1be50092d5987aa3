// The passes engine: the shared prefix of small strides, the passes of one
// series, the pair through one product, and its registration.
#include "engine/series/passes_builder.hpp"

#include <algorithm>
#include <memory>

#include "engine/arith/modular.hpp"
#include "engine/series/pairing.hpp"
#include "engine/series/rep_signs.hpp"
#include "engine/transform/series_product.hpp"

namespace nimparts {

namespace {

// The longest prefix whose patterns fit in 16 MiB and that pairs can use too.
std::int32_t prefix_length(const RunParams& params) {
    for (std::int32_t length : {32, 16, 8}) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(length / 2) * work_buffer_words(params) * 4;
        if (length <= params.m / 2 && bytes <= (std::uint64_t{16} << 20)) return length;
    }
    return 0;
}

}  // namespace

PassPrefix make_pass_prefix(const RunParams& params, const Kernels& kernels, const Modulus& modulus) {
    PassPrefix prefix;
    const std::int32_t length = prefix_length(params);
    prefix.series.resize(static_cast<std::size_t>(length / 2));
    // s_r(j) for j < length depends on 2r AND (length - 1), that is on r mod length/2.
    for (std::int32_t pattern = 0; pattern < length / 2; ++pattern) {
        prefix.series[pattern].assign(work_buffer_words(params), 0u);
        build_partial_product(pattern, params, length, kernels, modulus, prefix.series[pattern]);
    }
    prefix.length = length;
    return prefix;
}

std::uint64_t pass_prefix_bytes(const RunParams& params) {
    return static_cast<std::uint64_t>(prefix_length(params) / 2) * work_buffer_words(params) * 4;
}

void build_rep_series(std::int32_t r, const RunParams& params, const Kernels& kernels,
                      const Modulus& modulus, std::vector<std::uint32_t>& words, const PassPrefix* prefix) {
    build_partial_product(r, params, params.m, kernels, modulus, words, prefix);
}

void build_partial_product(std::int32_t r, const RunParams& params, std::int32_t limit, const Kernels& kernels,
                           const Modulus& modulus, std::vector<std::uint32_t>& words,
                           const PassPrefix* prefix) {
    auto op_for = [r](std::int32_t j) { return rep_parity(r, j) ? PassOp::difference : PassOp::sum; };
    std::int32_t j = 1;
    if (prefix != nullptr && prefix->length > 0 && prefix->length <= limit) {
        const auto& start = prefix->series[static_cast<std::size_t>(r % (prefix->length / 2))];
        std::copy(start.begin(), start.end(), words.begin());
        j = prefix->length;
    } else {
        std::fill(words.begin(), words.end(), 0u);
        words[0] = 1;
    }
    // Strides from the shortest a pair kernel takes go two at a time.
    if (const std::int32_t paired = pair_pass_min_stride(kernels); paired > 0) {
        for (; j < paired && j < limit; ++j) run_pass(kernels, words.data(), j, params.n, modulus, op_for(j));
        for (; j + 1 < limit; j += 2) {
            run_pair_pass(kernels, words.data(), j, j + 1, params.n, modulus, op_for(j), op_for(j + 1));
        }
    }
    for (; j < limit; ++j) run_pass(kernels, words.data(), j, params.n, modulus, op_for(j));
}

double passes_cost(const RunParams& params, const Kernels& kernels) {
    const double n = params.n, m = params.m;
    const double updates = (m - 1) * (n + 1) - m * (m - 1) / 2;
    // The vector paths fuse passes in pairs; the scalar path runs them one by one.
    return kernels.passes_update_ns * updates + 35.0 * m;
}

namespace {

// What a passes run shares: the prime's Modulus, the prefix, and for pairs the
// square of h_r and the product A_r H_r.
struct PassesShared {
    RunParams params;
    const Kernels* kernels = nullptr;
    Modulus modulus;
    PassPrefix prefix;
    std::optional<PairTables> pairs;
    ProductPlan product;
};

// The transform length of the product A_r[0 .. N-M] * H_r[M .. N].
std::uint64_t product_length(const RunParams& params) {
    const std::uint64_t tail = static_cast<std::uint64_t>(std::max(0, params.n - params.m + 1));
    std::uint64_t len = 1;
    while (len < 2 * std::max<std::uint64_t>(tail, 1)) len *= 2;
    return len;
}

struct PassesPairScratch {
    PairScratch correction;
    std::vector<std::uint32_t> product;
    ProductScratch product_scratch;
};

// F_r + F_(r+Q) = 2 A_r (1 + H_r): the passes of A_r (half the part sizes), then
// (A_r H_r)_n for n >= M as A_r[0 .. N-M] times H_r[M .. N], shifted by M.
void build_pair(std::int32_t r, const PassesShared& shared, PassesPairScratch& scratch,
                std::vector<std::uint32_t>& words) {
    const RunParams& params = shared.params;
    const std::uint32_t p = shared.modulus.prime;
    build_partial_product(r, params, params.m / 2, *shared.kernels, shared.modulus, words, &shared.prefix);
    pair_correction(r, params, shared.modulus, *shared.pairs, scratch.correction);
    const std::int64_t tail = std::max<std::int64_t>(0, params.n - params.m + 1);
    scratch.product.resize(static_cast<std::size_t>(std::max<std::int64_t>(tail, 1)));
    if (tail > 0) {
        multiply_into(shared.product, words.data(), static_cast<std::size_t>(tail),
                      scratch.correction.h_series.data() + params.m, static_cast<std::size_t>(tail),
                      scratch.product.data(), static_cast<std::size_t>(tail), scratch.product_scratch);
    }
    for (std::int64_t n = 0; n <= params.n; n += 2) {
        std::uint32_t value = words[n];
        if (n >= params.m) value = add_mod(value, scratch.product[n - params.m], p);
        words[n] = add_mod(value, value, p);
    }
}

// A pair runs the passes of half the part sizes, and a product that costs
// little beside them.
double item_cost(const RunParams& params, const Kernels& kernels, int group) { return passes_cost(params, kernels) / group; }

SeriesRun prepare(const RunParams& params, const Modulus& modulus, const Kernels& kernels, int group) {
    const bool pairs = group >= 2;
    auto shared = std::make_shared<PassesShared>();
    shared->params = params;
    shared->kernels = &kernels;
    shared->modulus = modulus;
    shared->prefix = make_pass_prefix(params, kernels, shared->modulus);
    if (pairs) {
        shared->pairs = make_pair_tables(params, kernels);
        const std::size_t longest = static_cast<std::size_t>(std::max(0, params.n - params.m + 1));
        shared->product = make_product_plan(longest, modulus, kernels);
    }
    SeriesRun run;
    run.make_thread = [shared] {
        auto scratch = std::make_shared<PassesPairScratch>();
        SeriesThread thread;
        thread.single = [shared](std::int32_t r, std::vector<std::uint32_t>& words) {
            build_rep_series(r, shared->params, *shared->kernels, shared->modulus, words, &shared->prefix);
        };
        thread.pair = [shared, scratch](std::int32_t r, std::vector<std::uint32_t>& words) {
            build_pair(r, *shared, *scratch, words);
        };
        return thread;
    };
    return run;
}

std::uint64_t thread_bytes(const RunParams& params, int group) {
    if (group < 2) return 0;
    const std::uint64_t words = static_cast<std::uint64_t>(params.n) + (ntt_prime_count + 1) * product_length(params);
    return pair_thread_bytes(params) + words * sizeof(std::uint32_t);
}

std::uint64_t shared_bytes(const RunParams& params, int group) {
    std::uint64_t bytes = pass_prefix_bytes(params);
    if (group >= 2) bytes += pair_shared_bytes(params) + 2 * ntt_prime_count * product_length(params) * sizeof(std::uint32_t);
    return bytes;
}

}  // namespace

SeriesEngineEntry passes_engine() {
    return SeriesEngineEntry{SeriesEngine::passes,
                             "passes",
                             "N*M in-place passes (any PRIME)",
                             [](const RunParams&) -> std::optional<std::string> { return std::nullopt; },
                             2,
                             item_cost,
                             thread_bytes,
                             shared_bytes,
                             prepare};
}

}  // namespace nimparts
