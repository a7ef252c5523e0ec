#!/usr/bin/env bash
# Builds and runs every test leg, installing what the legs need when it can.
# A leg exits 0 (passed), 77 (skipped: it says why) or anything else (failed). Under CI
# (QUOR_REQUIRE_ALL_LEGS, or CI=true) a skipped leg counts as failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

passed=0 failed=0 skipped=0
report=()
for leg in scripts/legs/*.sh; do
    name=$(basename "$leg" .sh)
    echo "=== leg $name"
    bash "$leg"
    rc=$?
    case $rc in
        0) passed=$((passed + 1)); report+=("$name: passed") ;;
        "$EXIT_LEG_SKIPPED")
            if under_ci; then
                failed=$((failed + 1)); report+=("$name: SKIPPED, counted as failed")
            else
                skipped=$((skipped + 1)); report+=("$name: SKIPPED")
            fi ;;
        *) failed=$((failed + 1)); report+=("$name: FAILED ($rc)") ;;
    esac
done

echo "=== summary"
printf '%s\n' "${report[@]}"
echo "legs: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
