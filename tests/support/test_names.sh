#!/usr/bin/env bash
# Every case of the test programs has a readable name: a row of a case table prints as its
# name, never as the bytes of the row, which change from build to build.
# usage: test_names.sh PROGRAM...
set -uo pipefail
failed=0
for program in "$@"; do
    name=$(basename "$program")
    if ! list=$("$program" --gtest_list_tests); then
        echo "FAIL: $name --gtest_list_tests"; failed=1; continue
    fi
    bytes=$(grep -E -- '-byte object <' <<<"$list")
    if [ -n "$bytes" ]; then
        echo "FAIL: $name prints rows as bytes:"; echo "$bytes"; failed=1
    fi
    echo "$name: $(grep -c '^  ' <<<"$list") cases"
done
exit $failed
