#!/usr/bin/env bash
# Install tree and Debian packages of a finished build: what goes where, built for which
# machine, and manual pages that render without a warning.
# usage: package.sh CMAKE CPACK READELF BUILD_DIR SCRATCH_DIR
set -euo pipefail
cmake=$1 cpack=$2 readelf=$3 build=$4 scratch=$5

failed=0
fail() { echo "FAIL: $*"; failed=1; }

rm -rf "$scratch" && mkdir -p "$scratch"

# The Debian architecture that the built updater belongs to, from its ELF header.
machine=$("$readelf" -h "$build/src/quor_fwupd" | sed -n 's/^ *Machine: *//p')
case $machine in
    ARM) arch=armhf ;;
    *X86-64*) arch=amd64 ;;
    PowerPC) arch=powerpc ;;
    AArch64) arch=arm64 ;;
    *) echo "FAIL: no Debian architecture known for machine '$machine'"; exit 1 ;;
esac
echo "machine: $machine, architecture: $arch"

updater_files=(./usr/sbin/quor_fwupd ./usr/share/man/man8/quor_fwupd.8.gz)
tools_files=(./usr/bin/quor_mkpacket ./usr/bin/quor_board
             ./usr/share/man/man1/quor_mkpacket.1.gz ./usr/share/man/man1/quor_board.1.gz)

# cmake --install: sbin for the updater, bin for the tools, the pages beside them.
"$cmake" --install "$build" --prefix "$scratch/install" --strip >/dev/null
for f in "${updater_files[@]}" "${tools_files[@]}"; do
    [ -f "$scratch/install/${f#./usr/}" ] || fail "cmake --install left out ${f#./usr/}"
done

# Under Make, cpack first runs "make preinstall", which builds everything; this check runs
# among the tests of a finished build and must not start a build beside them. Ninja has no such
# step, and the install scripts that cpack runs are the same for every generator.
(cd "$scratch" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" \
    -D CPACK_CMAKE_GENERATOR=Ninja >/dev/null)

# The package's regular files, as "mode path" lines.
package_files() { dpkg-deb -c "$1" | awk '$1 ~ /^-/ {print $1, $6}' | sort; }

check_package() {
    local deb=$1; shift
    local want=("$@")
    if [ ! -f "$deb" ]; then fail "no package $(basename "$deb")"; return; fi
    local got
    got=$(package_files "$deb")
    echo "--- $(basename "$deb")"; echo "$got"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb") is not for $arch"
    local expected="" f mode
    for f in "${want[@]}"; do
        case $f in *.gz) mode=-rw-r--r-- ;; *) mode=-rwxr-xr-x ;; esac
        expected+="$mode $f"$'\n'
    done
    [ "$got" = "$(printf '%s' "$expected" | sort)" ] || fail "$(basename "$deb") holds other files than expected"
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
updater_deb=$scratch/deb/quor-fwupd_${version}_${arch}.deb
tools_deb=$scratch/deb/quor-fwupd-tools_${version}_${arch}.deb
check_package "$updater_deb" "${updater_files[@]}"
check_package "$tools_deb" "${tools_files[@]}"

root=$scratch/root
mkdir -p "$root"
for deb in "$updater_deb" "$tools_deb"; do [ -f "$deb" ] && dpkg-deb -x "$deb" "$root"; done

# The packaged updater is the one built here, stripped and for the right machine.
if [ -f "$root/usr/sbin/quor_fwupd" ]; then
    [ "$("$readelf" -h "$root/usr/sbin/quor_fwupd" | sed -n 's/^ *Machine: *//p')" = "$machine" ] \
        || fail "the packaged updater is not built for $machine"
    "$readelf" -S -W "$root/usr/sbin/quor_fwupd" | grep -q '\.symtab' && fail "the packaged updater is not stripped"
fi

# Every page renders without a warning and has the sections that a reader looks for.
for page in "$root"/usr/share/man/man*/*.gz; do
    [ -f "$page" ] || continue
    name=$(basename "$page" .gz)
    if ! text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/man.err"); then
        fail "man -l $name failed: $(cat "$scratch/man.err")"
        continue
    fi
    [ -s "$scratch/man.err" ] && fail "man -l $name warns: $(cat "$scratch/man.err")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
        grep -qx "$section" <<<"$text" || fail "$name has no $section section"
    done
    grep -q "^       ${name%.*} - " <<<"$text" ||
        fail "$name does not name ${name%.*} in its NAME line"
    echo "rendered $name: $(wc -l <<<"$text") lines"
done
exit $failed
