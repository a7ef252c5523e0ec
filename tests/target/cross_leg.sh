# The steps of a cross leg, shared by scripts/legs/3*-*.sh (sourced after scripts/lib.sh, from
# the top of the tree). A cross leg builds everything for the target, runs the unit tests and
# the target checks under user-mode emulation, then runs the host build's end-to-end suites
# on the simulated board with the target's updater in place of the host's. The kernel runs a
# target binary through binfmt_misc, so the updater can start a staged target copy of itself.
#
# Build folders: $QUOR_BUILD_ROOT/<triple> and the host build $QUOR_HOST_BUILD
# (defaults build/ and build/host, the host leg's).

# Prints why the leg has to be skipped and ends it with 77.
skip_leg() {
    echo "SKIPPED: $*" >&2
    exit 77
}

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

# cross_leg TRIPLE QEMU_ARCH COMPILER_PACKAGE
cross_leg() {
    local triple=$1 qemu_arch=$2 compiler=$3
    local root=${QUOR_BUILD_ROOT:-build}
    local build=$root/$triple
    local host=${QUOR_HOST_BUILD:-build/host}
    local jobs
    jobs=$(jobs_count)

    need_packages cmake g++ libgtest-dev googletest util-linux mount man-db groff-base lintian \
        "$compiler" qemu-user qemu-user-binfmt \
        || skip_leg "the $triple toolchain or qemu-user cannot be installed (needs root and apt-get)"
    setup_binfmt "$qemu_arch" "$triple"
    probe_target_exec "$triple" "$build/probe"

    echo "--- $triple build"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$triple.cmake \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DQUOR_GTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
    cmake --build "$build" -j "$jobs"

    echo "--- $triple unit tests and target checks, under qemu-$qemu_arch"
    ctest --test-dir "$build" -j "$jobs" --output-on-failure -LE e2e

    echo "--- host harness"
    cmake -S . -B "$host" >/dev/null
    cmake --build "$host" -j "$jobs"

    # The driver stand-in and the fault-injection libraries are host libraries preloaded into
    # the updater; under qemu-user they would load into the emulator instead, and qemu does
    # not pass the trace ioctl on. The host run lists the cases that use them; those run in
    # the host legs only.
    # The host leg leaves that list behind; it is made here only when it is missing or older
    # than the suites.
    local preload_cases=$host/preload-cases.txt
    if [ ! -s "$preload_cases" ] ||
        [ -n "$(find "$host" -name 'e2e_*' -type f -perm -u+x -newer "$preload_cases" -print -quit)" ]; then
        : > "$preload_cases"
        QUOR_PRELOAD_CASES=$(realpath "$preload_cases") \
            ctest --test-dir "$host" -j "$jobs" -L e2e > "$build/preload-listing.log" 2>&1 || true
    fi
    local excluded
    excluded=$(sort -u "$preload_cases" | sed 's/[][\\.^$*+?(){}|]/\\&/g' | paste -sd '|')
    echo "--- left out under qemu-user (driver stand-in or preload library): $(sort -u "$preload_cases" | wc -l) cases"
    sort -u "$preload_cases" | sed 's/^/    /'

    echo "--- end-to-end suites with the $triple updater on the simulated board"
    QUOR_FWUPD=$(realpath "$build/src/quor_fwupd") QUOR_NO_CORE_STUB=1 \
        ctest --test-dir "$host" -j "$jobs" --output-on-failure -L e2e ${excluded:+-E "^($excluded)( |\$)"}
}
