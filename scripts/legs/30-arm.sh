#!/usr/bin/env bash
# 32-bit ARM hard-float, the board's kind, under qemu-user: unit tests, footprint, packages,
# and the end-to-end suites with the ARM updater on the simulated board.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source tests/target/cross_leg.sh
cross_leg arm-linux-gnueabihf arm g++-arm-linux-gnueabihf
