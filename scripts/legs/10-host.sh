#!/usr/bin/env bash
# Host build: unit tests and end-to-end tests on the simulated board.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need_packages cmake g++ libgtest-dev util-linux mount man-db groff-base lintian libsodium-dev
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j "$(jobs_count)"
# The run also lists the cases that preload the driver stand-in or a fault library, which
# the cross legs leave out under qemu-user.
: > build/host/preload-cases.txt
QUOR_PRELOAD_CASES=$PWD/build/host/preload-cases.txt \
    ctest --test-dir build/host -j "$(jobs_count)" --output-on-failure
