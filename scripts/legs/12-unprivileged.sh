#!/usr/bin/env bash
# The tests without root: every case passes, and only the cases that need loop devices skip,
# saying why. Run as root, the leg builds and tests as nobody in a tree of its own; run as
# any other user, as that user.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
# The documents' examples run in the host leg alone (their test builds trees of its own).
leg_packages cmake g++ libgtest-dev util-linux mount man-db groff-base libsodium-dev python3-jsonschema

tree=build/unprivileged
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
    mkdir -p "$tree" && chown -R nobody:nogroup "$tree"
fi
# The simulated board needs a user namespace where it has no root.
"${as_user[@]}" unshare -r -m true 2>/dev/null ||
    skip_leg "the kernel gives $("${as_user[@]}" id -un) no user namespace (unshare -r)"
"${as_user[@]}" cmake -S "$PWD" -B "$PWD/$tree" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
"${as_user[@]}" cmake --build "$PWD/$tree" -j "$(jobs_count)" >/dev/null
log=$tree/ctest.log
"${as_user[@]}" ctest --test-dir "$PWD/$tree" -j "$(jobs_count)" --output-on-failure -LE docs | tee "$log"
skipped=$(grep '(Skipped)$' "$log" || true)
echo "--- skipped as $("${as_user[@]}" id -un): $(grep -c . <<<"$skipped") cases"
# The board maker's suites (labelled maker), and the fault walks' kinds that only a check-first
# or a signed build has (their skip says "a run kind of another build"), skip in the default
# build for root too: legs 35 and 36 run them.
names_of() { sed -n 's/^ *Test *#[0-9]*: //p'; }
# The run's own log first: a listing of the tests writes another.
maker_only=$({
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /a run kind of another build: / { print name }' \
        "$tree/Testing/Temporary/LastTest.log"
    "${as_user[@]}" ctest --test-dir "$PWD/$tree" -N -L '^maker$' | names_of
} | sort -u)
others=$(sed -n 's/^\s*[0-9]* - \(.*\) (Skipped)$/\1/p' <<<"$skipped" | grep -v -x -F -f <(echo "$maker_only") |
    grep -v loop_devices || true)
[ -z "$others" ] || { echo "FAIL: these cases skip without root although they need no loop device:"; echo "$others"; exit 1; }
