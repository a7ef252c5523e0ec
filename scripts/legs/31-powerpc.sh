#!/usr/bin/env bash
# 32-bit big-endian PowerPC under qemu-user: the packet and result bytes must not depend on
# the host's byte order. Unit tests and the end-to-end suites with the PowerPC updater.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source tests/target/cross_leg.sh
# The host harness runs the examples test, which builds the documents' ARM example.
leg_packages g++-arm-linux-gnueabihf
cross_leg powerpc-linux-gnu ppc g++-powerpc-linux-gnu
