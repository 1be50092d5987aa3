#!/usr/bin/env bash
# Each class's proven bound against the tool's own exact single-representation
# runs, `nimparts --group 1 --exact --every-prime --no-manifest N OUT r r+1` (the undivided
# sums of one representation at every even total), independently of the
# in-process measurement of `class_magnitudes --measure`. For each class: how
# many r were run, the largest measured |sum| in bits and which r gave it, the
# class's proven bound in bits for one representation, and both as fractions of
# the bits of p(N); with every r of a class run, also the class's own sum.
#
#   bench/class_magnitudes.sh [N [STRIDE [BUILD]]]   defaults: 4096, 1, build
#   FINE=1 bench/class_magnitudes.sh 16384 32        the classes by the low set bits
#
# STRIDE > 1 runs about one r in STRIDE (spread over the residues by a
# multiplicative hash) and every r with at most three set bits (the largest sums
# of a class come from r with few set bits). Runs JOBS (default 4) at a
# time; pin it yourself (taskset) on a shared machine.
set -euo pipefail
n="${1:-4096}"
stride="${2:-1}"
build="${3:-build}"
jobs="${JOBS:-4}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$build/bench/class_magnitudes" ${FINE:+--fine} --list "$n" >"$work/classes"
m=1
while ((2 * m <= n)); do m=$((2 * m)); done
reps=$((m / 2))

# The representations to run, each as "r r+1".
python3 -c "
for r in range($reps):
    if (r * 2654435761) % 2**32 % $stride == 0 or bin(r).count('1') <= 3:
        print(r, r + 1)" >"$work/reps"

# shellcheck disable=SC2016  # expanded by the inner shell
xargs -P "$jobs" -n 2 bash -c '"$0" --group 1 --exact --every-prime --no-manifest "$1" "$2/r$3.txt" "$3" "$4" 2>/dev/null' \
    "$build/nimparts" "$n" "$work" <"$work/reps"

python3 - "$work" "$n" <<'EOF'
import os, sys
work, n = sys.argv[1], int(sys.argv[2])
classes = [tuple(int(x) for x in line.split()) for line in open(os.path.join(work, "classes"))]
reps = [int(line.split()[0]) for line in open(os.path.join(work, "reps"))]
def bits(v):
    import math
    return -1.0 if v == 0 else math.log2(abs(v))
def name(low, res):
    if res == 0:
        return "0<2^%d" % low
    return "{" + ",".join(str(b) for b in range(low) if res >> b & 1) + "}<%d" % low
stats = {c: {"runs": 0, "max": -1.0, "worst": -1, "sum": None, "above": False} for c in classes}
for r in reps:
    c = next(c for c in classes if r & ((1 << c[0]) - 1) == c[1])
    values = [int(line.split()[1]) for line in open(os.path.join(work, "r%d.txt" % r))]
    s = stats[c]
    s["runs"] += 1
    top = max(bits(v) for v in values)
    if top > s["max"]:
        s["max"], s["worst"] = top, r
    if any(abs(v) >= 1 << c[3] for v in values):
        s["above"] = True
    s["sum"] = values if s["sum"] is None else [a + b for a, b in zip(s["sum"], values)]
p_bits = classes[0][5]
print("N = %d  p(N) < 2^%d  (sums at even totals, from nimparts --exact single runs)" % (n, p_bits))
print("%-14s %7s %7s %9s %9s %7s %6s %6s %9s %7s" % ("class", "reps", "run", "meas.rep", "worst r", "proven", "frac", "meas", "meas.sum", "proven"))
worst_gap = None
for c in classes:
    s = stats[c]
    low, res, size, rep_bits, sum_bits, _ = c
    full = s["runs"] == size
    class_sum = "%9.1f" % max(bits(v) for v in s["sum"]) if full and s["sum"] else "%9s" % "-"
    print("%-14s %7d %7d %9.1f %9d %7d %6.3f %6.3f %s %7d%s" % (
        name(low, res), size, s["runs"], s["max"], s["worst"], rep_bits, rep_bits / p_bits,
        s["max"] / p_bits if s["runs"] else 0, class_sum, sum_bits, "  ABOVE THE BOUND" if s["above"] else ""))
    if s["runs"] and rep_bits < p_bits and (worst_gap is None or rep_bits - s["max"] < worst_gap):
        worst_gap = rep_bits - s["max"]
if worst_gap is not None:
    print("smallest gap between a bound below p(N) and a measured sum: %.1f bits" % worst_gap)
if any(s["above"] for s in stats.values()):
    sys.exit(1)
EOF
