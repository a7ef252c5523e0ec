#!/usr/bin/env bash
# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
# The documents' examples run in the host leg alone (their test builds trees of its own).
leg_packages cmake g++ libgtest-dev libsodium-dev python3-jsonschema
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/sanitize -j "$(jobs_count)"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:verify_asan_link_order=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize -j "$(jobs_count)" --output-on-failure -LE docs
