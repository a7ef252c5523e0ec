#!/usr/bin/env bash
# The ARM updater on the board's own kernel under qemu-system-arm: real MTD block devices
# from nandsim and a stand-in driver for /dev/quor_core (tests/kernel/bench.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash tests/kernel/bench.sh
