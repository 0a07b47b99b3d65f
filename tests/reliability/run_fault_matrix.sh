#!/bin/sh
# The whole fault matrix: builds what it needs, runs every cell of
# fault_matrix_expected.txt against the real program (JOBS at once, default
# 8, each in its own VirtualBox home and slot) and prints the table. With
# --filter only the cells whose name contains the text; with --keep DIR the
# program and call logs of failing cells are kept in DIR. Then the case of
# polls that fail for good (about 11 minutes; left out by a --filter that is
# not part of its name, showvminfo_8_fail_on).
#
#   tests/reliability/run_fault_matrix.sh [--preset P] [--jobs N] [--filter TEXT] [--keep DIR]
set -eu
rel_options="jobs filter keep"
opt_jobs=8
opt_filter=
opt_keep=
. "$(dirname "$0")/common.sh"
rel_parse "$@"
export GW_FAULT_MATRIX_JOBS="$opt_jobs" GW_FAULT_MATRIX_FILTER="$opt_filter"
export GW_FAULT_MATRIX_KEEP="$opt_keep"
rel_run fault_matrix_test 'FaultMatrix.DISABLED_*'
