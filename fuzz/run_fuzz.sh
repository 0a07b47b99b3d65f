#!/bin/bash
# Builds one libFuzzer target with clang++ and runs it for a bounded time.
#
#   run_fuzz.sh <name> <seconds> <fuzz source> [-I<folder>...] [library sources...]
#
# Environment (set by fuzz/CMakeLists.txt): GW_CLANGXX (the compiler),
# GW_FUZZ_WORK (a build folder for the binary, the growing corpus and crash
# artifacts), GW_FUZZ_SEEDS (the corpus kept in the repository; read only),
# GW_FUZZ_DICT (optional dictionary file), GW_FUZZ_RUNS (optional: run this
# many inputs instead of for <seconds>; the long campaign sets it).
#
# The include path is the -I folders given and the folders of the given
# sources (fuzz/CMakeLists.txt passes the libraries' own). The library
# sources are compiled into one archive that the target links, as the build
# links its libraries. The binary is rebuilt
# only when a source or a header beside one is newer. Exits non-zero when the
# build fails or the fuzzer finds a crash, a leak, a hang or undefined
# behaviour; the input is then in $GW_FUZZ_WORK/<name>/artifacts/.
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 <name> <seconds> <fuzz source> [-I<folder>...] [library sources...]" >&2
    exit 2
fi
name=$1
seconds=$2
shift 2
cxx=${GW_CLANGXX:-clang++}
work=${GW_FUZZ_WORK:?GW_FUZZ_WORK not set}/$name
seeds=${GW_FUZZ_SEEDS:-}
bin=$work/$name

mkdir -p "$work/corpus" "$work/artifacts"

includes=()
sources=()
declare -A seen=()
add_include() {
    if [ -z "${seen[$1]:-}" ]; then
        seen[$1]=1
        includes+=("-I$1")
    fi
}
for arg in "$@"; do
    case $arg in
        -I*) add_include "${arg#-I}" ;;
        *) sources+=("$arg"); add_include "$(dirname "$arg")" ;;
    esac
done

rebuild=0
if [ ! -x "$bin" ]; then
    rebuild=1
else
    for dir in "${!seen[@]}"; do
        if [ -n "$(find "$dir" -maxdepth 1 \( -name '*.h' -o -name '*.cpp' \) -newer "$bin" -print -quit)" ]; then
            rebuild=1
        fi
    done
fi
if [ "$rebuild" = 1 ]; then
    echo "building $bin"
    flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
           -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
           "${includes[@]}" -pthread)
    # The library sources go into an archive, as in the build: the target
    # pulls in only the objects it needs, so a library file whose callees
    # live elsewhere does not break the link.
    obj=$work/obj
    rm -rf "$obj"
    mkdir -p "$obj"
    pids=()
    objects=()
    for src in "${sources[@]:1}"; do
        o=$obj/$(echo "$src" | tr '/' '_').o
        objects+=("$o")
        "$cxx" "${flags[@]}" -c "$src" -o "$o" &
        pids+=($!)
        if [ ${#pids[@]} -ge 4 ]; then
            wait "${pids[0]}"
            pids=("${pids[@]:1}")
        fi
    done
    for p in "${pids[@]}"; do
        wait "$p"
    done
    archive=$obj/libfuzzed.a
    rm -f "$archive"
    if [ ${#objects[@]} -gt 0 ]; then
        ar rcs "$archive" "${objects[@]}"
    fi
    link=("${sources[0]}")
    [ ${#objects[@]} -gt 0 ] && link+=("$archive")
    "$cxx" "${flags[@]}" -fsanitize=fuzzer "${link[@]}" -o "$bin.tmp"
    mv "$bin.tmp" "$bin"
fi

if [ -n "${GW_FUZZ_RUNS:-}" ]; then
    budget=(-runs="$GW_FUZZ_RUNS")
else
    budget=(-max_total_time="$seconds")
fi
args=("${budget[@]}" -timeout=10 -max_len=20000 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix="$work/artifacts/")
if [ -n "${GW_FUZZ_DICT:-}" ] && [ -f "$GW_FUZZ_DICT" ]; then
    args+=(-dict="$GW_FUZZ_DICT")
fi
dirs=("$work/corpus")
if [ -n "$seeds" ] && [ -d "$seeds" ]; then
    dirs+=("$seeds")
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$bin" "${args[@]}" "${dirs[@]}"
