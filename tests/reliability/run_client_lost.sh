#!/bin/sh
# The lost-client measurement: builds what it needs, then runs the real
# program until the heartbeats stop, and until the client process dies
# (RUNS times each, default 3), printing how long the power-off and the exit
# took.
#
#   tests/reliability/run_client_lost.sh [--preset P] [--runs N]
set -eu
rel_options="runs"
opt_runs=3
. "$(dirname "$0")/common.sh"
rel_parse "$@"
export GW_CLIENT_LOST_RUNS="$opt_runs"
rel_run client_lost_test 'ClientLost.DISABLED_*'
