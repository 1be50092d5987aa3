#!/usr/bin/env python3
"""The top series of a group of g representations, as terms of products of the
character polynomial, and the C++ table of them (engine/series/group_terms.hpp).

A group of g = 2^t representations (4, 8 or 16) takes the characters c = a + bV, b < g, with
V = M/g and a < V. A part hV + u (u < V) has the sign of u under a, times
(-1)^popcount(b AND h); the signs of class h are x^(hV) C(x) with
C(x) = prod_bits (1 + e_bit x^(2^bit)). Summed over b,

  sum_b F_(a+bV) = g exp(log P + sum_h Gamma_h + T),
  T = sum_(h>=1) log cosh Lambda_h + log Z,
  Z = sum over the sets S of classes whose xor is zero of prod_(h in S) tanh Lambda_h,

Lambda_h = sum_(k odd) x^(khV) C(x^k) / k (the odd-order log of class h). Every
term of T is then q y^m prod_k C(x^k)^(e_k) with y = x^V, and since N < 2M only
m <= 2g - 1 matters. This script expands T in those terms with exact fractions,
checks the identity numerically against the sum of the g series built directly
(small M, every N in [M, 2M), modulo a prime), and writes the table.

Usage: engine/series/group_terms.py G [G...] [--check MAX_M] [--header FILE]

The table the engine includes is made by
  engine/series/group_terms.py 4 8 16 --header engine/series/group_terms.hpp
and the test GroupTermsTable makes it again and compares the two byte for byte.
"""
import argparse
import random
import sys
from fractions import Fraction
from itertools import combinations
from math import factorial


def series_log_cosh(degree):
    cosh = [Fraction(0)] * (degree + 1)
    for n in range(0, degree + 1, 2):
        cosh[n] = Fraction(1, factorial(n))
    return series_log(cosh, degree)


def series_tanh(degree):
    sinh = [Fraction(0)] * (degree + 1)
    cosh = [Fraction(0)] * (degree + 1)
    for n in range(degree + 1):
        (cosh if n % 2 == 0 else sinh)[n] = Fraction(1, factorial(n))
    out = [Fraction(0)] * (degree + 1)  # sinh / cosh
    for n in range(degree + 1):
        out[n] = sinh[n] - sum(out[i] * cosh[n - i] for i in range(n))
    return out


def series_log(f, degree):
    # log f for f(0) = 1: l' = f'/f.
    l = [Fraction(0)] * (degree + 1)
    for n in range(1, degree + 1):
        l[n] = (n * f[n] - sum(i * l[i] * f[n - i] for i in range(1, n))) / n
    return l


class Algebra:
    """Sums of q y^m prod_k C(x^k)^(e_k), keyed by (m, atoms), truncated at m <= top."""

    def __init__(self, top):
        self.top = top

    def mul(self, p, q):
        out = {}
        for (m1, a1), c1 in p.items():
            for (m2, a2), c2 in q.items():
                m = m1 + m2
                if m > self.top:
                    continue
                key = (m, tuple(sorted(a1 + a2)))
                out[key] = out.get(key, 0) + c1 * c2
        return {k: v for k, v in out.items() if v != 0}

    def add(self, p, q, scale=1):
        out = dict(p)
        for k, v in q.items():
            out[k] = out.get(k, 0) + scale * v
        return {k: v for k, v in out.items() if v != 0}

    def apply(self, coefficients, x):
        """sum_n coefficients[n] x^n for x of valuation >= 1 (coefficients[0] ignored)."""
        out, power, n = {}, dict(x), 1
        while power and n < len(coefficients):
            if coefficients[n] != 0:
                out = self.add(out, power, coefficients[n])
            power = self.mul(power, x)
            n += 1
        return out


def top_series(g):
    top = 2 * g - 1
    alg = Algebra(top)
    log_cosh = series_log_cosh(top + 1)
    tanh = series_tanh(top + 1)
    lam = {}
    for h in range(1, g):
        lam[h] = {(k * h, (k,)): Fraction(1, k) for k in range(1, top + 1, 2) if k * h <= top}
    t = {}
    for h in range(1, g):
        t = alg.add(t, alg.apply(log_cosh, lam[h]))
    tau = {h: alg.apply(tanh, lam[h]) for h in range(1, g)}
    z = {}
    for size in range(3, g):
        for subset in combinations(range(1, g), size):
            x = 0
            for h in subset:
                x ^= h
            if x != 0 or sum(subset) > top:
                continue
            product = {(0, ()): Fraction(1)}
            for h in subset:
                product = alg.mul(product, tau[h])
            z = alg.add(z, product)
    log_z = alg.apply([Fraction(0)] + [Fraction((-1) ** (n + 1), n) for n in range(1, top + 2)], z)
    return alg.add(t, log_z)


# ---- the numerical check ------------------------------------------------------

P = 2013265921


def chi(c, j):
    return -1 if bin(c & j).count("1") & 1 else 1


def product_series(sign, parts, n):
    f = [0] * (n + 1)
    f[0] = 1
    for j in parts:
        s = sign(j)
        for i in range(j, n + 1):
            f[i] = (f[i] + s * f[i - j]) % P
    return f


def multiply(a, b, n):
    r = [0] * (n + 1)
    for i, x in enumerate(a):
        if x and i <= n:
            for j in range(min(len(b), n + 1 - i)):
                r[i + j] = (r[i + j] + x * b[j]) % P
    return r


def exp_from_weights(w, n):
    inv = [0, 1] + [pow(k, P - 2, P) for k in range(2, n + 1)]
    f = [0] * (n + 1)
    f[0] = 1
    for k in range(1, n + 1):
        f[k] = sum(w[i] * f[k - i] for i in range(1, k + 1)) % P * inv[k] % P
    return f


def check(g, terms, max_m):
    failures = cases = 0
    m = 2 * g
    while m <= max_m:
        v = m // g
        for a in random.sample(range(0, v, 2), min(2, v // 2)):
            for n in range(m, 2 * m):
                cases += 1
                direct = [0] * (n + 1)
                for b in range(g):
                    c = a + b * v
                    direct = [(x + y) % P for x, y in zip(direct, product_series(lambda j: chi(c, j), range(1, m), n))]
                w = [0] * (n + 1)
                for d in range(1, m):
                    for k in range(1, n // d + 1):
                        if d < v:
                            w[k * d] = (w[k * d] + chi(a, d) ** k * d) % P
                        elif k % 2 == 0:
                            w[k * d] = (w[k * d] + d) % P
                cpoly = [chi(a, u) for u in range(v)]
                top = [0] * (n + 1)
                for (mm, atoms), q in terms.items():
                    if mm * v > n:
                        continue
                    prod = [1]
                    for k in atoms:
                        dil = [0] * ((v - 1) * k + 1)
                        for u in range(v):
                            dil[u * k] = cpoly[u]
                        prod = multiply(prod, dil, n - mm * v)
                    qq = q.numerator % P * pow(q.denominator, P - 2, P) % P
                    for i, x in enumerate(prod):
                        if mm * v + i <= n:
                            top[mm * v + i] = (top[mm * v + i] + qq * x) % P
                for k in range(n + 1):
                    w[k] = (w[k] + k * top[k]) % P
                built = [g * x % P for x in exp_from_weights(w, n)]
                if built[0::2] != direct[0::2]:
                    failures += 1
                    print("fails: g", g, "M", m, "N", n, "a", a, file=sys.stderr)
        m *= 2
    print(f"g = {g}: {cases} cases, {failures} failures", file=sys.stderr)
    return failures == 0


def header(tables):
    # The command is the one that remakes this very file, wherever the output
    # goes (the test writes it into the build tree), so it names the engine's path.
    groups = " ".join(str(g) for g, _ in tables)
    lines = [
        "// The top series of a group of g representations (grouping.hpp) as terms",
        "// q x^(mV) prod_k C(x^k)^(e_k), made by",
        f"//   engine/series/group_terms.py {groups} --header engine/series/group_terms.hpp",
        "// which expands it with exact fractions and checks it against the series",
        "// themselves (with --check MAX_M). Do not edit by hand: the test",
        "// GroupTermsTable makes it again and compares it byte for byte.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace nimparts {",
        "",
        "struct GroupTerm {",
        "    int offset;                 // m: the term starts at x^(mV), V = M/g",
        "    std::int64_t numerator;     // q",
        "    const char* denominator;    // in decimal: for g = 16 it passes 2^64",
        "    const char* factors;        // the k of every factor C(x^k), ascending, as digits base 36",
        "};",
        "",
    ]
    for g, terms in tables:
        ordered = sorted(terms.items(), key=lambda item: (item[0][1], item[0][0]))
        lines.append(f"inline constexpr GroupTerm group{g}_terms[] = {{")
        for (m, atoms), q in ordered:
            if abs(q.numerator) >= 2**63:
                raise SystemExit(f"g = {g}: a numerator does not fit in 64 bits")
            digits = "".join("0123456789abcdefghijklmnopqrstuvwxyz"[k] for k in atoms)
            lines.append(f'    {{{m}, {q.numerator}, "{q.denominator}", "{digits}"}},')
        lines.append("};")
        lines.append("")
    lines.append("}  // namespace nimparts")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description="The top series' terms of groups of G representations.")
    parser.add_argument("groups", type=int, nargs="+", metavar="G", help="a group size: 4, 8 or 16")
    parser.add_argument("--check", type=int, default=0, metavar="MAX_M", help="check up to this M")
    parser.add_argument("--header", metavar="FILE", help="write the C++ table here")
    args = parser.parse_args()
    tables = []
    ok = True
    for g in args.groups:
        terms = top_series(g)
        products = {atoms for (_, atoms) in terms}
        print(f"g = {g}: {len(terms)} terms, {len(products)} products", file=sys.stderr)
        if args.check:
            ok = check(g, terms, args.check) and ok
        tables.append((g, terms))
    if args.header:
        with open(args.header, "w") as out:
            out.write(header(tables))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
