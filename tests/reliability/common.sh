# Shared by the run_*.sh scripts of this folder (sourced, POSIX sh): reads
# `--preset P` and the script's own `--NAME VALUE` options (NAME among
# $rel_options) into $preset and $opt_NAME, builds the test program, and runs
# its DISABLED_ tests that match a filter.
rel_src=$(cd "$(dirname "$0")/../.." && pwd)
preset=default

rel_usage() {
    echo "usage: $0 [--preset P]$(for o in $rel_options; do printf ' [--%s V]' "$o"; done)" >&2
    exit 64
}

rel_parse() {
    while [ $# -gt 0 ]; do
        [ $# -ge 2 ] || rel_usage
        name=${1#--}
        if [ "$name" = preset ]; then
            preset=$2
        else
            case " $rel_options " in
                *" $name "*) eval "opt_$name=\$2" ;;
                *) rel_usage ;;
            esac
        fi
        shift 2
    done
}

# rel_run TARGET GTEST_FILTER: builds TARGET of the preset and runs it.
rel_run() {
    cd "$rel_src"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j8 --target "$1" >/dev/null
    exec "build/$preset/tests/$1" --gtest_also_run_disabled_tests --gtest_filter="$2"
}
