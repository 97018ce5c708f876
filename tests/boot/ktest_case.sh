#!/bin/sh
# ktest_case.sh LOG NAME: the verdict on one in-kernel case or user program
# in the log of a test-image run. A failed case shows its own lines (those
# after the verdict before it) and the command line of the run.
log=$1
name=$2
grep -qxF "ktest: $name ok" "$log" && exit 0
awk -v name="$name" '
    $0 == "ktest: " name " FAILED" { printf "%s", buf; print; found = 1; exit }
    /^ktest: [^ ]+ (ok|FAILED)$/ { buf = ""; next }
    { buf = buf $0 "\n" }
    END { if (!found) print "FAIL: no verdict on " name " in the run" }
' "$log"
[ -f "$log.cmd" ] && cat "$log.cmd"
exit 1
