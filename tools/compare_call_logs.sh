#!/usr/bin/env bash
# tools/compare_call_logs.sh [--exact] BEFORE AFTER [BEFORE2]
#
# Compares the VBoxManage stand-in's call logs of two runs of the end-to-end
# tests, command for command: each folder holds the files "<test>.<n>.jsonl"
# that the test fixture writes when GW_E2E_CALLS_DIR names the folder. A
# call is its arguments after the program name (without "-q"), with the
# fixture's folder already replaced by "@ROOT@" and every UUID (which the
# stand-in draws anew for each VM and snapshot) by "@UUID@". Runs of the
# same command one after another count as one (how often a state is polled
# while waiting depends on the machine's speed, not on the program); --exact
# counts every call.
#
# BEFORE2, a second run of the same tree as BEFORE, shows which tests give
# different commands from run to run on their own (a fault that fires at a
# random moment, a wait that races a state change): such a test is reported
# as "unsteady" when AFTER matches neither BEFORE nor BEFORE2 (or when the
# two runs before differ in which fixtures they had), and does not fail the
# comparison.
#
# Prints one line per test ("same", "DIFFERENT", "unsteady", "only in ...")
# and the first difference of each different test, then a summary. Exit
# status 0 when no steady test differs and both folders hold the same tests,
# 1 otherwise, 2 on bad arguments.
set -euo pipefail

exact=0
if [[ ${1:-} == --exact ]]; then
  exact=1
  shift
fi
if [[ $# -lt 2 || $# -gt 3 ]]; then
  sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
for d in "$@"; do
  [[ -d $d ]] || { echo "compare_call_logs: no folder $d" >&2; exit 2; }
done

exec python3 - "$exact" "$@" <<'PY'
import json, os, re, sys

exact = sys.argv[1] == "1"
UUID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
dirs = sys.argv[2:]

def commands(path):
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                argv = json.loads(line).get("argv", [])
            except ValueError:
                out.append("<unreadable record>")
                continue
            cmd = " ".join(a for i, a in enumerate(argv[1:]) if not (i == 0 and a == "-q"))
            cmd = UUID.sub("@UUID@", cmd)
            if exact or not out or out[-1] != cmd:
                out.append(cmd)
    return out

def logs(d):
    return {n: commands(os.path.join(d, n)) for n in sorted(os.listdir(d)) if n.endswith(".jsonl")}

def first_difference(a, b):
    for i in range(max(len(a), len(b))):
        x = a[i] if i < len(a) else "<end>"
        y = b[i] if i < len(b) else "<end>"
        if x != y:
            return "    call %d:\n      before: %s\n      after:  %s" % (i + 1, x, y)
    return ""

before, after = logs(dirs[0]), logs(dirs[1])
before2 = logs(dirs[2]) if len(dirs) > 2 else None
same = different = unsteady = missing = 0
for name in sorted(set(before) | set(after)):
    if name not in after or name not in before:
        if before2 is not None and (name in before) != (name in before2):
            unsteady += 1
            print("unsteady   %s (in one of the two runs before only)" % name)
            continue
        missing += 1
        print("only in %s: %s" % ("before" if name in before else "after", name))
        continue
    if before[name] == after[name]:
        same += 1
        print("same       %s (%d calls)" % (name, len(after[name])))
        continue
    if before2 is not None and before2.get(name) != before[name]:
        if before2.get(name) == after[name]:
            same += 1
            print("same       %s (%d calls, as the second run before)" % (name, len(after[name])))
        else:
            unsteady += 1
            print("unsteady   %s (the two runs before differ too)" % name)
        continue
    different += 1
    print("DIFFERENT  %s" % name)
    print(first_difference(before[name], after[name]))
print("%d same, %d different, %d unsteady, %d in one folder only" % (same, different, unsteady, missing))
sys.exit(1 if different or missing else 0)
PY
