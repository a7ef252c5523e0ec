#!/usr/bin/env bash
# The signed build: test keys made here, the host updater with four of them trusted (unit
# tests, the signature's end-to-end suite, the fault walks, the unsigned updater's run of
# signed packets, packets signed away from the build machine by openssl and by a PKCS#11
# token), then the 32-bit ARM signed updater, linked with Debian's armhf libsodium, on the
# same suites under qemu-user, with its footprint.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source scripts/target_debs.sh
source tests/target/cross_leg.sh
source tests/sign/release_keys.sh

jobs=$(jobs_count)
host=build/host
signed=build/signed
keys=$signed/test-keys
triple=arm-linux-gnueabihf
arm=build/$triple-signed

leg_packages cmake g++ libgtest-dev util-linux mount man-db groff-base libsodium-dev python3-jsonschema openssl

echo "--- the unsigned updater on signed packets"
cmake -S . -B "$host" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$host" -j "$jobs" --target quor_mkpacket e2e_sign
ctest --test-dir "$host" -j "$jobs" --output-on-failure -R '^unsigned_updater\.'

# Made once per build folder, never kept in the tree: first, second, openssl's release key and
# the token's key are trusted, other is a key the updater does not know. The trusted-keys file
# mixes quor_mkpacket's lines with PEM keys.
mkdir -p "$keys"
for key in first second other; do
    [ -f "$keys/$key.key" ] || "$host/tools/mkpacket/quor_mkpacket" --gen-key "$keys/$key"
done
[ -f "$keys/release.pub.pem" ] || make_openssl_key "$keys"
if [ ! -f "$keys/token.pub.pem" ]; then
    if ! need_packages softhsm2 opensc; then
        echo "softhsm2 and opensc cannot be installed (needs root and apt-get)" > "$keys/token.skipped"
    elif ! make_token_key "$keys" > "$keys/token.log" 2>&1; then
        # Kept as the token software printed it: the token cases skip with it.
        { echo "the token software cannot make an Ed25519 key here:"; cat "$keys/token.log"; } > "$keys/token.skipped"
        rm -f "$keys/token.pub.pem"
    fi
fi
[ -f "$keys/token.skipped" ] && echo "no PKCS#11 token: $(cat "$keys/token.skipped")"
trusted=("$keys/first.pub" "$keys/second.pub" "$keys/release.pub.pem")
[ -f "$keys/token.pub.pem" ] && trusted+=("$keys/token.pub.pem")
cat "${trusted[@]}" > "$keys/trusted.new"
# Rewritten only when it changes, so that the signed build is not configured again for nothing.
cmp -s "$keys/trusted.new" "$keys/trusted.pub" || mv "$keys/trusted.new" "$keys/trusted.pub"
rm -f "$keys/trusted.new"

echo "--- host signed build"
cmake -S . -B "$signed" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUOR_TRUSTED_KEYS="$PWD/$keys/trusted.pub" \
    -DQUOR_TEST_KEYS_DIR="$PWD/$keys" >/dev/null
cmake --build "$signed" -j "$jobs"
# The other end-to-end suites and the documents' examples run unsigned packets, which this build
# refuses by design; the host leg runs the examples. The fault walks sign their packets with
# the first test key.
ctest --test-dir "$signed" -j "$jobs" --output-on-failure -LE '^(e2e|docs)$'
ctest --test-dir "$signed" -j "$jobs" --output-on-failure -R '^(signed_updater|tampered_packets|external_signing)[./]'
ctest --test-dir "$signed" -j "$jobs" --output-on-failure -L '^walks$'
# The packet check's predictions of the signed build, with packets signed by its test key.
ctest --test-dir "$signed" -j "$jobs" --output-on-failure -L '^verdicts$'

echo "--- $triple signed build"
leg_packages "g++-$triple" qemu-user qemu-user-binfmt
setup_binfmt arm "$triple"
target_debs_download armhf build/target-apt/armhf build/target-debs/armhf libsodium-dev ||
    skip_leg "Debian's libsodium-dev for armhf cannot be downloaded"
sodium=$arm/sodium
if [ ! -f "$sodium/.unpacked" ]; then
    rm -rf "$sodium"
    mkdir -p "$sodium"
    dpkg-deb -x "$(ls build/target-debs/armhf/libsodium-dev_*_armhf.deb | tail -n1)" "$sodium"
    : > "$sodium/.unpacked"
fi
cmake -S . -B "$arm" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUOR_BUILD_TESTS=OFF -DQUOR_TRUSTED_KEYS="$PWD/$keys/trusted.pub" -DQUOR_SODIUM_ROOT="$PWD/$sodium" >/dev/null
cmake --build "$arm" -j "$jobs" --target quor_fwupd
version=$(sed -n 's/^#define QUOR_VERSION "\(.*\)"$/\1/p' "$arm/generated/quor_version.h")
# Every signed build checks the whole packet before it acts, and its version string says so.
bash tests/target/footprint.sh "$triple-readelf" "$triple-strip" "$arm/src/quor_fwupd" 196608 "$arm/footprint" \
    "quor_fwupd $version (signed: ${#trusted[@]} keys; checks first)"

# The medium that changes between reads is a host preload library, which qemu-user cannot
# carry: those cases skip and say so.
echo "--- the signature's suite with the $triple signed updater"
QUOR_FWUPD=$(realpath "$arm/src/quor_fwupd") \
    ctest --test-dir "$signed" -j "$jobs" --output-on-failure -R '^(signed_updater|tampered_packets|external_signing)[./]'
