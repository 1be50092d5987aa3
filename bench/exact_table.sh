#!/usr/bin/env bash
# An exact table up to N made two ways on the same machine, one after the other:
# `nimparts --exact N OUT` (which picks its own primes) against the recipe of one
# run per prime, the largest primes below 2^31 with the three-prime exponential,
# combined by `nimparts-combine --exact`. Prints both times, their ratio, and
# whether the two tables are the same bytes.
#
#   bench/exact_table.sh [N] [BUILD]      defaults: N = 65536, BUILD = build
#   RECIPE_FIRST=1 bench/exact_table.sh   the recipe first
#   INTERLEAVED=1 bench/exact_table.sh    the same work prime by prime, in turn
#   RECIPE_PRIMES=31 bench/exact_table.sh the recipe with that many primes
#                                         (default: as many as --primes-for says;
#                                         31 at N = 2^16 before the bound of the
#                                         number of primes was p(N) itself)
set -euo pipefail
n="${1:-65536}"
build="${2:-build}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

count="${RECIPE_PRIMES:-$("$build/nimparts-combine" --primes-for "$n" --every-prime | head -n 1)}"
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
# INTERLEAVED=1: the same work as full runs one prime at a time, one of each
# way in turn, so that both see the same host however it drifts: the runs of
# exp1 --exact makes (the spare costs what the first does) against the
# recipe's of the three-prime exponential. Prints the summed times.
if [[ "${INTERLEAVED:-0}" == 1 ]]; then
    mapfile -t own < <("$build/nimparts-combine" --primes-for "$n" --every-prime | awk 'NR > 1 && $2 == "exp1" { print $1 }')
    own+=("${own[0]}")
    one_total=0
    three_total=0
    for ((i = 0; i < ${#own[@]} || i < ${#primes[@]}; ++i)); do
        if ((i < ${#own[@]})); then
            t0="$(now)"
            "$build/nimparts" --engine=exp1 "$n" "${own[i]}" "$work/one.txt" 2>/dev/null
            one_total="$(echo "$one_total + $(now) - $t0" | bc)"
        fi
        if ((i < ${#primes[@]})); then
            t0="$(now)"
            "$build/nimparts" --engine=exp "$n" "${primes[i]}" "$work/three.txt" 2>/dev/null
            three_total="$(echo "$three_total + $(now) - $t0" | bc)"
        fi
    done
    echo "N = $n, threads: ${OMP_NUM_THREADS:-all}, interleaved prime by prime"
    echo "exp1:     $one_total s for ${#own[@]} primes"
    echo "exp:      $three_total s for ${#primes[@]} primes"
    echo "ratio:    $(echo "scale=3; $three_total / $one_total" | bc)"
    exit 0
fi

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
