#!/bin/sh
# check_program_quiet.sh LOG NAME: the user program NAME of a test-image
# run passed, and the kernel said nothing of a fault of its own while it
# ran (the lines after the verdict before NAME's, up to NAME's).
log=$1
name=$2
awk -v name="$name" '
    $0 == "ktest: " name " ok" { verdict = 1; exit }
    $0 == "ktest: " name " FAILED" { exit }
    /^ktest: [^ ]+ (ok|FAILED)$/ { n = 0; next }
    { lines[n++] = $0 }
    END {
        bad = 0
        for (i = 0; i < n; i++)
            if (lines[i] ~ /Oops|Unable to handle kernel|kernel BUG|bad pte|mem_map disagrees|Kernel panic|file->f_pos/) {
                print "FAIL: " lines[i]
                bad = 1
            }
        if (!verdict) {
            print "FAIL: no passing verdict on " name
            bad = 1
        }
        exit bad
    }
' "$log"
