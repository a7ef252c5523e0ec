#!/usr/bin/env bash
# Host build: unit tests and end-to-end tests on the simulated board.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
# The examples test builds the documents' ARM example and signs packets, also with openssl and
# a SoftHSM2 token.
leg_packages cmake g++ libgtest-dev util-linux mount man-db groff-base lintian libsodium-dev python3-jsonschema g++-arm-linux-gnueabihf openssl softhsm2 opensc
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/host -j "$(jobs_count)"
ctest --test-dir build/host -j "$(jobs_count)" --output-on-failure
