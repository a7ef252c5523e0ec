#!/usr/bin/env bash
# What a user gets from CMAKE_BUILD_TYPE=Release: everything built at -O3 and every test run.
# Warnings are errors here; a build that does not ask for that must not get it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
# The documents' examples run in the host leg alone (their test builds trees of its own).
leg_packages cmake g++ libgtest-dev util-linux mount man-db groff-base libsodium-dev python3-jsonschema

warning_flags() {
    local tree=$1; shift
    cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
    grep -c -- '-Werror' "$tree/compile_commands.json" || true
}
rm -rf build/release-default
[ "$(warning_flags build/release-default)" = 0 ] ||
    { echo "FAIL: a plain Release configure makes warnings errors" >&2; exit 1; }
[ "$(warning_flags build/release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)" != 0 ] ||
    { echo "FAIL: CMAKE_COMPILE_WARNING_AS_ERROR=ON does not make warnings errors" >&2; exit 1; }
echo "warnings are errors with CMAKE_COMPILE_WARNING_AS_ERROR=ON only"

cmake --build build/release -j "$(jobs_count)"
ctest --test-dir build/release -j "$(jobs_count)" --output-on-failure -LE docs

# Installing builds what it installs: "make install" and cpack each in a configured tree that
# was never built.
for step in install cpack; do
    tree=build/release-$step
    rm -rf "$tree"
    cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DQUOR_BUILD_TESTS=OFF >/dev/null
    if [ "$step" = install ]; then
        make -C "$tree" -j "$(jobs_count)" install DESTDIR="$PWD/$tree/root" >/dev/null
        [ -x "$tree/root/usr/local/sbin/quor_fwupd" ] && [ -x "$tree/root/usr/local/bin/quor_mkpacket" ] ||
            { echo "FAIL: make install in an unbuilt tree did not install the programs" >&2; exit 1; }
    else
        (cd "$tree" && cpack -G DEB >/dev/null)
        compgen -G "$tree/quor-fwupd_*.deb" >/dev/null && compgen -G "$tree/quor-fwupd-tools_*.deb" >/dev/null ||
            { echo "FAIL: cpack in an unbuilt tree made no packages" >&2; exit 1; }
    fi
    echo "$step in an unbuilt tree built what it installs"
done
