#!/usr/bin/env bash
# The board maker's builds: a hardware list alone, the check before acting alone, both of
# them, and a signed build with a hardware list. Each host build runs its unit tests and the
# checks of the updater as it is installed; the host build's suites of the maker's builds,
# the packet check's predictions and the fault walks then run over each of those updaters
# (QUOR_FWUPD); the signed build runs the predictions with its own test keys. The same
# 32-bit ARM updaters, built as they are shipped, must stay within their footprint and carry
# their version strings, and run the same suites under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source scripts/target_debs.sh
source tests/target/cross_leg.sh

jobs=$(jobs_count)
host=build/host
maker=build/maker
hardware=01:02:03:04,01:02:03:05
triple=arm-linux-gnueabihf
# The labels of the suites run over each build: its own, the fault walks and the packet
# check's predictions.
suites='^(maker|walks|verdicts)$'

leg_packages cmake g++ libgtest-dev googletest util-linux mount man-db groff-base lintian libsodium-dev

version=$(sed -n 's/^project(quor_fwupd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
builds=(hardware check-first check-first-hardware)
declare -A options=(
    [default]=""
    [hardware]="-DQUOR_BOARD_HARDWARE=$hardware"
    [check-first]="-DQUOR_CHECK_FIRST=ON"
    [check-first-hardware]="-DQUOR_CHECK_FIRST=ON -DQUOR_BOARD_HARDWARE=$hardware"
)
declare -A version_texts=(
    [default]="quor_fwupd $version"
    [hardware]="quor_fwupd $version (hardware $hardware)"
    [check-first]="quor_fwupd $version (checks first)"
    [check-first-hardware]="quor_fwupd $version (hardware $hardware; checks first)"
)
# Stripped ARM sizes, MinSizeRel: the default and the hardware-only build under 20 KiB, every
# check-first build under 24 KiB.
declare -A arm_limits=([default]=20479 [hardware]=20479 [check-first]=24575 [check-first-hardware]=24575)

echo "--- host harness"
cmake -S . -B "$host" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$host" -j "$jobs"

for name in "${builds[@]}"; do
    dir=$maker/$name
    echo "--- host build: ${version_texts[$name]}"
    # shellcheck disable=SC2086 # the options are separate words
    cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON ${options[$name]} >/dev/null
    cmake --build "$dir" -j "$jobs"
    # Its other end-to-end suites hold the default build's behaviour, which this build
    # changes by design; the documents' examples run in the host leg. The package check runs
    # the installed updater on a sample packet for hardware 00:00:00:00, which a hardware
    # list refuses.
    excluded='^$'
    [[ $name == *hardware* ]] && excluded='^target\.package$'
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure -LE 'e2e|docs' -E "$excluded"
    bash tests/target/footprint.sh readelf strip "$dir/src/quor_fwupd" 0 "$dir/footprint" "${version_texts[$name]}"
    echo "--- the maker's suites, the check's predictions and the fault walks over ${version_texts[$name]}"
    QUOR_FWUPD=$(realpath "$dir/src/quor_fwupd") ctest --test-dir "$host" -j "$jobs" --output-on-failure -L "$suites"
done

echo "--- host signed build with a hardware list"
dir=$maker/signed-hardware
keys=$maker/test-keys
# Made once, never kept in the tree: first and second are trusted, other is not.
if [ ! -f "$keys/trusted.pub" ]; then
    rm -rf "$keys" && mkdir -p "$keys"
    for key in first second other; do "$host/tools/mkpacket/quor_mkpacket" --gen-key "$keys/$key"; done
    cat "$keys/first.pub" "$keys/second.pub" > "$keys/trusted.pub"
fi
cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUOR_BOARD_HARDWARE=$hardware \
    -DQUOR_TRUSTED_KEYS="$PWD/$keys/trusted.pub" -DQUOR_TEST_KEYS_DIR="$PWD/$keys" >/dev/null
cmake --build "$dir" -j "$jobs"
bash tests/target/footprint.sh readelf strip "$dir/src/quor_fwupd" 0 "$dir/footprint" \
    "quor_fwupd $version (signed: 2 keys; hardware $hardware; checks first)"
# The signature's suite and the fault walks build their packets for the hardware that the
# updater takes; the check's predictions sign theirs with the trusted test key.
ctest --test-dir "$dir" -j "$jobs" --output-on-failure -R '^(signed_updater|tampered_packets)[./]'
ctest --test-dir "$dir" -j "$jobs" --output-on-failure -L '^(walks|verdicts)$'

echo "--- $triple builds, MinSizeRel"
leg_packages "g++-$triple" qemu-user qemu-user-binfmt
setup_binfmt arm "$triple"
sizes=()
for name in default "${builds[@]}"; do
    dir=$maker/$triple-$name
    # shellcheck disable=SC2086
    cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUOR_BUILD_TESTS=OFF ${options[$name]} >/dev/null
    cmake --build "$dir" -j "$jobs" --target quor_fwupd
    bash tests/target/footprint.sh "$triple-readelf" "$triple-strip" "$dir/src/quor_fwupd" "${arm_limits[$name]}" \
        "$dir/footprint" "${version_texts[$name]}"
    sizes+=("$(printf '%-22s %6d bytes, limit %d' "$name" "$(stat -c %s "$dir/footprint/quor_fwupd.stripped")" \
        "$((arm_limits[$name] + 1))")")
done
echo "stripped $triple updaters:"
printf '  %s\n' "${sizes[@]}"

# The cases that need the host's preload libraries skip under the emulator, saying so.
for name in "${builds[@]}"; do
    echo "--- the maker's suites with the $triple updater: ${version_texts[$name]}"
    QUOR_FWUPD=$(realpath "$maker/$triple-$name/src/quor_fwupd") \
        ctest --test-dir "$host" -j "$jobs" --output-on-failure -L "$suites"
done
