#!/bin/sh
# ktest_case.sh LOG NAME...: the verdicts on in-kernel cases or user
# programs in the log of a test-image run. A failed case shows its own
# lines (those after the verdict before it), a case without a verdict is
# named, and then comes the command line of the run.
log=$1
shift
awk -v names="$*" '
    BEGIN { n = split(names, want, " "); for (i = 1; i <= n; i++) wanted[want[i]] = 1 }
    /^ktest: [^ ]+ (ok|FAILED)$/ {
        if ($2 in wanted) {
            if ($3 == "ok") ok[$2] = 1
            else {
                for (i = 0; i < k; i++) failed[$2] = failed[$2] line[i] "\n"
                failed[$2] = failed[$2] $0 "\n"
            }
        }
        k = 0
        next
    }
    { line[k++] = $0 }
    END {
        bad = 0
        for (i = 1; i <= n; i++) {
            w = want[i]
            if (w in ok) { print "ok: " w; continue }
            bad++
            if (w in failed) printf "%s", failed[w]
            else print "FAIL: no verdict on " w " in the run"
        }
        exit bad > 0
    }
' "$log" && exit 0
[ -f "$log.cmd" ] && cat "$log.cmd"
exit 1
