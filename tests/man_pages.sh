#!/usr/bin/env bash
# The manual pages render without a warning, and each names every option its
# tool's --help lists: a page made from the tool's own tables cannot drift.
# Usage: man_pages.sh BUILD_DIR
set -euo pipefail
build="$1"
status=0
tools=(nimparts nimparts-mpi nimparts-combine)
[ -e "$build/nimparts-mpirun" ] && tools+=(nimparts-mpirun)  # built with MPI
for tool in "${tools[@]}"; do
    page="$build/man/man1/$tool.1"
    binary="$build/$tool"
    [ "$tool" = nimparts-mpi ] && binary="$build/nimparts"  # the same options, without MPI to start
    warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    if [ -n "$warnings" ]; then
        echo "$tool(1) renders with warnings:"
        echo "$warnings"
        status=1
    fi
    rendered="$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
        grep -q "^$section\$" <<<"$rendered" || { echo "$tool(1) has no $section section"; status=1; }
    done
    for option in $("$binary" --help | grep -oE '^  -(-[a-z-]+|o)' | sort -u); do
        grep -qF -- "$option" <<<"$rendered" || { echo "$tool(1) does not name $option"; status=1; }
    done
done
# Installed, man finds them by MANPATH.
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in "${tools[@]}"; do
    found="$(MANPATH="$prefix/share/man" man -w "$tool" 2>/dev/null || true)"
    [ "$found" = "$prefix/share/man/man1/$tool.1" ] || { echo "man $tool does not find the installed page ($found)"; status=1; }
done
exit "$status"
