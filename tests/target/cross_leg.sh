# The steps of a cross leg, shared by scripts/legs/3*-*.sh (sourced after scripts/lib.sh, whose
# skip and install helpers it uses, from the top of the tree). A cross leg builds everything for the target, runs the unit tests and
# the target checks under user-mode emulation, then runs the host build's end-to-end suites
# on the simulated board with the target's updater in place of the host's. The kernel runs a
# target binary through binfmt_misc, so the updater can start a staged target copy of itself.
#
# Build folders: $QUOR_BUILD_ROOT/<triple> and the host build $QUOR_HOST_BUILD
# (defaults build/ and build/host, the host leg's).

# Makes the kernel hand ELF files of the target's machine to qemu, with the target's C
# library as the emulator's root for the dynamic loader.
setup_binfmt() {
    local qemu_arch=$1 triple=$2
    local entry=/proc/sys/fs/binfmt_misc/qemu-$qemu_arch
    local conf=/usr/lib/binfmt.d/qemu-$qemu_arch.conf
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        [ "$(id -u)" -eq 0 ] || skip_leg "binfmt_misc is not mounted and only root can mount it"
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc \
            || skip_leg "cannot mount binfmt_misc"
    fi
    if [ ! -e "$entry" ]; then
        [ "$(id -u)" -eq 0 ] || skip_leg "qemu-$qemu_arch is not registered in binfmt_misc and only root can register it"
        [ -f "$conf" ] || skip_leg "$conf is missing (qemu-user-binfmt)"
        cat "$conf" > /proc/sys/fs/binfmt_misc/register || skip_leg "cannot register $conf"
    fi
    grep -qx enabled /proc/sys/fs/binfmt_misc/status && grep -qx enabled "$entry" \
        || skip_leg "binfmt_misc or its entry qemu-$qemu_arch is disabled"
    # Debian's qemu looks for the target's root in /etc/qemu-binfmt/<arch> when the kernel
    # starts it; QEMU_LD_PREFIX says the same to a qemu started with this environment.
    if [ ! -e "/etc/qemu-binfmt/$qemu_arch" ] && [ "$(id -u)" -eq 0 ]; then
        mkdir -p /etc/qemu-binfmt && ln -s "/usr/$triple" "/etc/qemu-binfmt/$qemu_arch"
    fi
    export QEMU_LD_PREFIX=/usr/$triple
}

# Builds a two-line program for the target and starts it by its path, the way the updater
# starts its staged copy.
probe_target_exec() {
    local triple=$1 dir=$2
    mkdir -p "$dir"
    printf '#include <stdio.h>\nint main(void) { puts("target runs"); return 0; }\n' > "$dir/probe.c"
    "$triple-gcc" -o "$dir/probe" "$dir/probe.c" || skip_leg "$triple-gcc cannot build a program"
    [ "$("$dir/probe")" = "target runs" ] || skip_leg "a $triple program does not run through binfmt_misc"
}

# The toolchain file takes a compiler prefix and a sysroot, as for a vendor's SDK: a prefix that
# names the default compilers configures those, and an SDK of wrappers that log their calls
# with a sysroot of links to the target's libraries builds an updater that runs.
check_toolchain_options() {
    local triple=$1 build=$2
    local sdk=$build/sdk tool
    rm -rf "$sdk" && mkdir -p "$sdk/bin" "$sdk/sysroot/usr"
    cmake -S . -B "$sdk/default" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake \
        -DQUOR_BUILD_TESTS=OFF -DQUOR_CROSS_PREFIX="$triple-" >/dev/null
    cxx_compiler_of() { sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake; }
    local compiler
    compiler=$(cxx_compiler_of "$build")
    [ -n "$compiler" ] && [ "$(cxx_compiler_of "$sdk/default")" = "$compiler" ] ||
        { echo "FAIL: -DQUOR_CROSS_PREFIX=$triple- does not configure $compiler"; return 1; }

    for tool in gcc g++; do
        printf '#!/bin/sh\necho "$0 $*" >> "%s/calls.log"\nexec %s-%s "$@"\n' "$(realpath "$sdk")" "$triple" "$tool" \
            > "$sdk/bin/$triple-$tool"
        chmod +x "$sdk/bin/$triple-$tool"
    done
    # Debian keeps the target's headers and libraries in /usr/<triple>; its linker scripts name
    # them there, which the linker looks up inside the sysroot.
    ln -s "/usr/$triple/include" "$sdk/sysroot/usr/include"
    ln -s "/usr/$triple/lib" "$sdk/sysroot/usr/lib"
    ln -s "/usr/$triple/lib" "$sdk/sysroot/lib"
    ln -s "/usr/$triple" "$sdk/sysroot/usr/$triple"
    local sysroot
    sysroot=$(realpath "$sdk/sysroot")
    cmake -S . -B "$sdk/build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake -DQUOR_BUILD_TESTS=OFF \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQUOR_CROSS_PREFIX="$(realpath "$sdk/bin")/$triple-" \
        -DCMAKE_SYSROOT="$sysroot" >/dev/null
    cmake --build "$sdk/build" --target quor_fwupd -j "$(jobs_count)" >/dev/null
    grep -q -- "--sysroot=$sysroot" "$sdk/calls.log" ||
        { echo "FAIL: the SDK's compilers were not called with its sysroot"; return 1; }
    local usage
    usage=$("$sdk/build/src/quor_fwupd" 2>&1 || true)
    grep -q '^usage: quor_fwupd' <<<"$usage" ||
        { echo "FAIL: the updater built with the SDK does not run"; return 1; }
    echo "toolchain options: the default prefix configures $compiler; an SDK prefix and sysroot built" \
        "a running updater in $(wc -l < "$sdk/calls.log") compiler calls"
}

# cross_leg TRIPLE QEMU_ARCH COMPILER_PACKAGE
cross_leg() {
    local triple=$1 qemu_arch=$2 compiler=$3
    local root=${QUOR_BUILD_ROOT:-build}
    local build=$root/$triple
    local host=${QUOR_HOST_BUILD:-build/host}
    local jobs
    jobs=$(jobs_count)

    leg_packages cmake g++ libgtest-dev googletest util-linux mount man-db groff-base lintian \
        python3-jsonschema "$compiler" qemu-user qemu-user-binfmt
    setup_binfmt "$qemu_arch" "$triple"
    probe_target_exec "$triple" "$build/probe"

    echo "--- $triple build"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build "$build" -j "$jobs"

    echo "--- $triple toolchain file with a compiler prefix and a sysroot"
    check_toolchain_options "$triple" "$build"

    echo "--- $triple unit tests and target checks, under qemu-$qemu_arch"
    ctest --test-dir "$build" -j "$jobs" --output-on-failure -LE e2e
    # The target's own end-to-end programs run under the emulator as well; two of their suites
    # show that the cases which need the host's preloads skip there rather than fail.
    ctest --test-dir "$build" -j "$jobs" --output-on-failure -L e2e -R '^(core_standin|listing)\.'

    echo "--- host harness"
    cmake -S . -B "$host" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build "$host" -j "$jobs"

    # The driver stand-in and the fault-injection libraries are host libraries preloaded into
    # the updater; under qemu-user they would load into the emulator instead, and qemu does
    # not pass the trace ioctl on. The cases that need them skip, saying so; the host legs
    # run them.
    echo "--- end-to-end suites with the $triple updater on the simulated board"
    local log=$build/e2e.log
    QUOR_FWUPD=$(realpath "$build/src/quor_fwupd") \
        ctest --test-dir "$host" -j "$jobs" --output-on-failure -L e2e | tee "$log"
    echo "--- skipped with the $triple updater: $(grep -c '(Skipped)$' "$log") cases, listed above"
}
