#!/usr/bin/env bash
# Line and branch coverage of src/ with every test counted, the fault walks among them. The
# default build and the signed build are each built with gcc's coverage counters
# (QUOR_COVERAGE, at -O0, so that lines and branches are the source's) and run their
# suites; the signed build, which refuses unsigned packets by design, runs its unit tests
# and the signature's suites with their walks. The script prints the figures of each build
# and of the two together, where a line or branch counts as reached when a test of either
# build reaches it and the signed build's own code counts for it alone. Every line or branch
# of src/ that no test reaches must be named, with its reason, in
# tests/coverage_exceptions.txt; the script fails on one that is not, and on an entry that
# names a line the tests do reach. Not part of CI.
# usage: scripts/coverage.sh        QUOR_COVERAGE_JOBS: parallel builds and tests (default 6)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
need_packages cmake g++ libgtest-dev util-linux mount man-db groff-base lintian libsodium-dev gcovr python3 ||
    { echo "the packages for the coverage builds cannot be installed" >&2; exit 1; }

jobs=${QUOR_COVERAGE_JOBS:-6}
default=build/coverage
signed=build/coverage-signed
keys=$signed/test-keys
exceptions=tests/coverage_exceptions.txt
configure=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUOR_COVERAGE=ON)
failed=0

echo "--- default build"
cmake -S . -B "$default" "${configure[@]}" >/dev/null
cmake --build "$default" -j "$jobs" >/dev/null
find "$default" -name '*.gcda' -delete
ctest --test-dir "$default" -j "$jobs" --output-on-failure >"$default/ctest.log" 2>&1 || { tail -40 "$default/ctest.log"; failed=1; }
grep -E 'tests passed|tests failed' "$default/ctest.log"

echo "--- signed build"
# Test keys as the signed leg makes them: first and second are trusted, other is not.
if [ ! -f "$keys/trusted.pub" ]; then
    rm -rf "$keys"
    mkdir -p "$keys"
    for key in first second other; do "$default/tools/mkpacket/quor_mkpacket" --gen-key "$keys/$key" >/dev/null; done
    cat "$keys/first.pub" "$keys/second.pub" >"$keys/trusted.pub"
fi
cmake -S . -B "$signed" "${configure[@]}" -DQUOR_TRUSTED_KEYS="$PWD/$keys/trusted.pub" -DQUOR_TEST_KEYS_DIR="$PWD/$keys" >/dev/null
cmake --build "$signed" -j "$jobs" >/dev/null
find "$signed" -name '*.gcda' -delete
{
    ctest --test-dir "$signed" -j "$jobs" --output-on-failure -LE e2e &&
        ctest --test-dir "$signed" -j "$jobs" --output-on-failure \
            -R '^(signed_updater|signed_walks|signed_fault_walk_table|tampered_packets)[./]'
} >"$signed/ctest.log" 2>&1 || { tail -40 "$signed/ctest.log"; failed=1; }
grep -E 'tests passed|tests failed' "$signed/ctest.log"

# gcovr's own exclusions drop the branches that only exception handling and the
# compiler's unreachable paths make: the updater is built without exceptions.
for tree in "$default" "$signed"; do
    gcovr --root . --filter 'src/' --exclude '.*_test\.cpp' --exclude 'src/lz/test_streams\.h' \
        --exclude-throw-branches --exclude-unreachable-branches -j "$jobs" --json "$tree/coverage.json" "$tree"
done

python3 - "$default/coverage.json" "$signed/coverage.json" "$exceptions" <<'EOF' || failed=1
import json
import sys

default_json, signed_json, exceptions_path = sys.argv[1:]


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
    print(f"{name:28} lines {reached:5} of {code:5} ({100.0 * reached / code:5.1f}%)   "
          f"branches {taken:5} of {branches:5} ({100.0 * taken / max(branches, 1):5.1f}%)")


builds = {"default": load(default_json), "signed": load(signed_json)}
# Together: a line of both builds is reached when either reaches it, and so is each of its
# branches where both builds see the same branches; the rest counts as its build has it.
together = {}
for key in set(builds["default"]) | set(builds["signed"]):
    d, s = builds["default"].get(key), builds["signed"].get(key)
    if d and s and len(d[1]) == len(s[1]):
        together[key] = (d[0] or s[0], [a or b for a, b in zip(d[1], s[1])])
    elif d and s:
        together[key] = (d[0] or s[0], d[1] + s[1])
    else:
        together[key] = d or s

print()
figures("default build", builds["default"])
figures("signed build", builds["signed"])
figures("both builds together", together)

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
EOF
exit $failed
