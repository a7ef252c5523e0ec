#!/usr/bin/env bash
# Line and branch coverage of src/ with every test counted, the fault walks among them. Each
# build is built with gcc's coverage counters (QUOR_COVERAGE, at -O0, so that lines and
# branches are the source's) and runs its suites:
#   default               every test
#   signed                its unit tests and the signature's suites with their walks: it
#                         refuses unsigned packets by design
#   check-first-hardware  the board maker's check before acting, with a hardware list and the
#                         digest check of the payloads that only a build without keys makes:
#                         its unit tests, the maker's suites and the fault walks
#   hardware              a hardware list alone, which checks the hardware bytes in a hook of
#                         its own: its unit tests, the maker's suites and the fault walks
# The script prints the figures of each build and of all of them together, where a line or
# branch counts as reached when a test of any build reaches it, and a build's own code counts
# for that build alone. Every line or branch of src/ that no test reaches must be named, with
# its reason, in tests/coverage_exceptions.txt; the script fails on one that is not, and on an
# entry that names a line the tests do reach. Not part of CI.
# usage: scripts/coverage.sh            builds, runs the suites and reports
#        scripts/coverage.sh --report   reports again on the last run's counts, against the
#                                       exceptions list as it now stands
# QUOR_COVERAGE_JOBS: parallel builds and tests (default 6)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

jobs=${QUOR_COVERAGE_JOBS:-6}
builds=(default signed check-first-hardware hardware)
declare -A dirs=(
    [default]=build/coverage
    [signed]=build/coverage-signed
    [check-first-hardware]=build/coverage-check-first-hardware
    [hardware]=build/coverage-hardware
)
keys=${dirs[signed]}/test-keys
hardware=01:02:03:04,01:02:03:05
exceptions=tests/coverage_exceptions.txt
configure=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUOR_COVERAGE=ON)
failed=0
declare -A tree_failed=()

# Configures and builds one coverage tree, its counters cleared, its test log begun.
build_tree() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "${configure[@]}" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    find "$dir" -name '*.gcda' -delete
    : >"$dir/ctest.log"
}

# suites DIR ARGS...: one ctest run in the tree that build_tree made; a failure marks the
# tree and the script failed, and the next run goes on, so that no suite's counts are left out.
suites() {
    local dir=$1
    shift
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" >>"$dir/ctest.log" 2>&1 ||
        { failed=1; tree_failed[$dir]=1; echo "FAILED: ctest $*"; }
}

# suites_done DIR: the tree's test results. The documents' examples, which build trees of
# their own, are kept only when a test failed, to be looked at; the suites' fixture already
# removes the board of every test that did not fail.
suites_done() {
    local dir=$1
    grep -hE 'tests passed|tests failed' "$dir/ctest.log"
    [ -n "${tree_failed[$dir]:-}" ] || rm -rf "$dir/man/examples"
}

# The maker's builds: the other end-to-end suites hold the default build's behaviour, which
# these builds change by design, and the documents' examples run in the default build; the
# package check runs the installed updater on a packet for hardware 00:00:00:00, which a
# hardware list refuses.
maker_suites() {
    suites "$1" -LE '^(e2e|docs)$' -E '^target\.package$'
    suites "$1" -L '^(maker|walks)$'
}

if [ "${1:-}" != --report ]; then
    # The default build's examples build the documents' ARM example and sign packets with
    # openssl and a SoftHSM2 token, as the host leg's do.
    need_packages cmake g++ libgtest-dev util-linux mount man-db groff-base lintian libsodium-dev gcovr python3 \
        python3-jsonschema g++-arm-linux-gnueabihf openssl softhsm2 opensc ||
        { echo "the packages for the coverage builds cannot be installed" >&2; exit 1; }
    start=$SECONDS

    echo "--- default build"
    build_tree "${dirs[default]}"
    suites "${dirs[default]}"
    suites_done "${dirs[default]}"

    echo "--- signed build"
    # Test keys as the signed leg makes them: first and second are trusted, other is not.
    if [ ! -f "$keys/trusted.pub" ]; then
        rm -rf "$keys"
        mkdir -p "$keys"
        for key in first second other; do
            "${dirs[default]}/tools/mkpacket/quor_mkpacket" --gen-key "$keys/$key" >/dev/null
        done
        cat "$keys/first.pub" "$keys/second.pub" >"$keys/trusted.pub"
    fi
    build_tree "${dirs[signed]}" -DQUOR_TRUSTED_KEYS="$PWD/$keys/trusted.pub" -DQUOR_TEST_KEYS_DIR="$PWD/$keys"
    suites "${dirs[signed]}" -LE '^(e2e|docs)$'
    suites "${dirs[signed]}" -R '^(signed_updater|tampered_packets)[./]'
    suites "${dirs[signed]}" -L '^(verdicts|walks)$'
    suites_done "${dirs[signed]}"

    echo "--- check-first build with a hardware list"
    build_tree "${dirs[check-first-hardware]}" -DQUOR_CHECK_FIRST=ON -DQUOR_BOARD_HARDWARE=$hardware
    maker_suites "${dirs[check-first-hardware]}"
    suites_done "${dirs[check-first-hardware]}"

    echo "--- build with a hardware list alone"
    build_tree "${dirs[hardware]}" -DQUOR_BOARD_HARDWARE=$hardware
    maker_suites "${dirs[hardware]}"
    suites_done "${dirs[hardware]}"

    # gcovr's own exclusions drop the branches that only exception handling and the
    # compiler's unreachable paths make: the updater is built without exceptions.
    for name in "${builds[@]}"; do
        gcovr --root . --filter 'src/' --exclude '.*_test\.cpp' --exclude 'src/lz/test_streams\.h' \
            --exclude-throw-branches --exclude-unreachable-branches -j "$jobs" \
            --json "${dirs[$name]}/coverage.json" "${dirs[$name]}"
    done
    echo "builds and suites: $((SECONDS - start)) s"
fi

reports=()
for name in "${builds[@]}"; do
    [ -f "${dirs[$name]}/coverage.json" ] ||
        { echo "no counts of the $name build (${dirs[$name]}/coverage.json): run scripts/coverage.sh first" >&2; exit 1; }
    reports+=("$name=${dirs[$name]}/coverage.json")
done
python3 - "$exceptions" "${reports[@]}" <<'PYTHON' || failed=1
import json
import sys

exceptions_path = sys.argv[1]


def load(path):
    lines = {}
    for f in json.load(open(path))["files"]:
        for line in f["lines"]:
            if not line.get("gcovr/noncode"):
                lines[(f["file"], line["line_number"])] = (line["count"] > 0, [b["count"] > 0 for b in line["branches"]])
    return lines


def figures(name, lines):
    code = len(lines)
    reached = sum(1 for hit, _ in lines.values() if hit)
    branches = sum(len(b) for _, b in lines.values())
    taken = sum(sum(b) for _, b in lines.values())
    print(f"{name:34} lines {reached:5} of {code:5} ({100.0 * reached / code:5.1f}%)   "
          f"branches {taken:5} of {branches:5} ({100.0 * taken / max(branches, 1):5.1f}%)")


builds = {}
for argument in sys.argv[2:]:
    name, path = argument.split("=", 1)
    builds[name] = load(path)

# Together: a line is reached when any build reaches it. Its branches are those of each
# build, where the builds that see the same number of branches on it share them, each reached
# when one of those builds takes it: a build whose code differs there has its own.
together = {}
for key in set().union(*builds.values()):
    seen = [lines[key] for lines in builds.values() if key in lines]
    shapes = {}
    for _, branches in seen:
        shared = shapes.setdefault(len(branches), [False] * len(branches))
        shapes[len(branches)] = [a or b for a, b in zip(shared, branches)]
    together[key] = (any(hit for hit, _ in seen), [b for count in sorted(shapes) for b in shapes[count]])

print()
for name, lines in builds.items():
    figures(name + " build", lines)
figures("all builds together", together)

sources = {}


def code_at(path, number):
    if path not in sources:
        sources[path] = open(path).read().split("\n")
    return sources[path][number - 1].strip()


unreached = []
for (path, number), (hit, branches) in sorted(together.items()):
    if not hit:
        unreached.append((path, number, "line"))
    elif not all(branches):
        unreached.append((path, number, "branch"))

# An entry: "<file>:<line> | line or branch | <the code on that line> | <why>". It names the
# line by its code as well, so that an entry whose line has moved is still found.
entries = []
for text in open(exceptions_path).read().split("\n"):
    if not text.strip() or text.startswith("#"):
        continue
    where, kind, code, why = [part.strip() for part in text.split(" | ", 3)]
    path, number = where.rsplit(":", 1)
    entries.append({"path": path, "number": int(number), "kind": kind, "code": code, "why": why, "used": False})

bad = 0
print()
for path, number, kind in unreached:
    code = code_at(path, number)
    candidates = [e for e in entries if e["path"] == path and e["kind"] == kind and e["code"] == code and not e["used"]]
    if not candidates:
        print(f"NOT EXPLAINED  {path}:{number} {kind}: {code}")
        bad = 1
        continue
    entry = min(candidates, key=lambda e: abs(e["number"] - number))
    entry["used"] = True
    moved = "" if entry["number"] == number else f" (listed at line {entry['number']})"
    print(f"left           {path}:{number} {kind}{moved}: {entry['why']}")
for e in entries:
    if not e["used"]:
        print(f"REACHED        {e['path']}:{e['number']} {e['kind']} is listed as left, but the tests reach it")
        bad = 1
if not unreached:
    print("every line and branch of src/ is reached")
sys.exit(bad)
PYTHON
exit $failed
