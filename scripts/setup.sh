# Shared set-up for the scripts in this folder: installs missing Debian packages
# (as root; otherwise says which command to run) and configures and builds the
# project into build/ when it is missing or out of date. Sourced, not run.

project_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# ensure_packages PACKAGE...: installs whichever are not installed yet.
ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "nimparts: missing packages; install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "installing ${missing[*]}" >&2
    apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# build_tree DIR [CMAKE_OPTION...]: configures DIR (options given now win over
# those of an earlier configuration), then builds it. Build output goes to
# DIR/build.log and is shown only on failure, so the tool's own output (OUT may be
# /dev/stdout) stays clean.
build_tree() {
    local tree="$1"
    shift
    local log="$tree/build.log"
    mkdir -p "$tree"
    local generator=(-G Ninja)
    [ -f "$tree/CMakeCache.txt" ] && generator=()
    if ! cmake -S "$project_root" -B "$tree" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
    if ! cmake --build "$tree" >"$log" 2>&1; then
        cat "$log" >&2
        return 1
    fi
}

run_packages=(cmake ninja-build g++ pkgconf nlohmann-json3-dev libxxhash-dev libgmp-dev libflint-dev libflint-arb-dev)
# python3 remakes the generated table of engine/series/group_terms.hpp for its test.
test_packages=("${run_packages[@]}" libgtest-dev libbenchmark-dev libsimde-dev libopenmpi-dev openmpi-bin man-db python3)
# For the slurm label's test cluster: installed only as root (the test is skipped otherwise).
slurm_packages=(slurm-wlm munge)
