#!/usr/bin/env bash
# An exact table up to N made two ways on the same machine, one after the other:
# `nimparts --exact N OUT` (which picks its own primes) against the recipe of one
# run per prime, the largest primes below 2^31 with the three-prime exponential,
# combined by `nimparts-combine --exact`. Prints both times, their ratio, and
# whether the two tables are the same bytes.
#
#   bench/exact_table.sh [N] [BUILD]      defaults: N = 65536, BUILD = build
#   RECIPE_FIRST=1 bench/exact_table.sh   the recipe first
set -euo pipefail
n="${1:-65536}"
build="${2:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

count="$("$build/nimparts-combine" --primes-for "$n" | head -n 1)"
primes=()
candidate=2147483647
while ((${#primes[@]} < count)); do
    # factor prints the number and its factors: two words for a prime.
    if [[ "$(factor "$candidate" | wc -w)" == 2 ]]; then primes+=("$candidate"); fi
    candidate=$((candidate - 2))
done

now() { date +%s.%N; }
run_exact() {
    local t0
    t0="$(now)"
    "$build/nimparts" --exact "$n" "$work/exact.txt" 2>/dev/null
    exact_time="$(echo "$(now) - $t0" | bc)"
}
run_recipe() {
    local t0
    t0="$(now)"
    for prime in "${primes[@]}"; do
        "$build/nimparts" --engine=exp "$n" "$prime" "$work/p$prime.txt" 2>/dev/null
    done
    "$build/nimparts-combine" --exact -o "$work/recipe.txt" "$work"/p*.txt
    recipe_time="$(echo "$(now) - $t0" | bc)"
}
# RECIPE_FIRST=1 swaps the order, to tell a drift of the host from the ratio.
if [[ "${RECIPE_FIRST:-0}" == 1 ]]; then
    run_recipe
    run_exact
else
    run_exact
    run_recipe
fi

exact_primes="$(tr -d ' \n' <"$work/exact.txt.json" | grep -o '"primes":\[[^]]*\]')"
exact_engine="$(tr -d ' \n' <"$work/exact.txt.json" | grep -o '"engine":"[^"]*"')"
echo "N = $n, threads: ${OMP_NUM_THREADS:-all}"
echo "--exact:  $exact_time s, $exact_engine, $exact_primes"
echo "recipe:   $recipe_time s, ${#primes[@]} primes from ${primes[0]} down to ${primes[-1]}"
echo "ratio:    $(echo "scale=3; $recipe_time / $exact_time" | bc)"
if cmp -s "$work/exact.txt" "$work/recipe.txt"; then echo "tables: identical"; else echo "tables: DIFFER"; exit 1; fi
