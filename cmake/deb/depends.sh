#!/usr/bin/env bash
# Prints the Debian dependencies of ELF files built for another machine, where dpkg-shlibdeps
# has no package data of the target's libraries: each library a file needs becomes its
# package, at least in the version that brought the newest symbol version the file uses.
# The version of a symbol version is the one Debian's symbols file of that package gives
# it (the same on every architecture), else the release in its name (the C library and
# libgcc_s name theirs after it).
# usage: depends.sh READELF FILE...
set -euo pipefail
readelf=$1
shift

declare -A package_of=([libc.so.6]=libc6 [libm.so.6]=libc6 [libstdc++.so.6]=libstdc++6 [libgcc_s.so.1]=libgcc-s1)

# "library node" lines: every library a file needs, with no node or with each node it uses.
needs() {
    local file
    for file in "$@"; do
        "$readelf" -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
        "$readelf" -V -W "$file" | awk '/^Version definition section/ {lib = ""}
                                        /File: / {for (i = 1; i < NF; i++) if ($i == "File:") lib = $(i + 1)}
                                        /Name: / && lib != "" {for (i = 1; i < NF; i++) if ($i == "Name:") print lib, $(i + 1)}'
    done
}

node_version() {
    local package=$1 node=$2 version
    version=$(cat /var/lib/dpkg/info/"$package".symbols /var/lib/dpkg/info/"$package":*.symbols 2>/dev/null |
        awk -v entry="$node@$node" '$1 == entry {print $2; exit}')
    if [ -z "$version" ]; then
        case $node in GLIBC_[0-9]* | GCC_[0-9]*) version=${node#*_} ;; esac
    fi
    echo "$version"
}

declare -A minimum=()
while read -r library node; do
    package=${package_of[$library]:-}
    if [ -z "$package" ]; then
        echo "depends.sh: no Debian package known for $library" >&2
        exit 1
    fi
    version=""
    [ -n "${node:-}" ] && version=$(node_version "$package" "$node")
    current=${minimum[$package]:-}
    if [ -n "$version" ] && [ "$(printf '%s\n' "$version" "$current" | sort -V | tail -1)" = "$version" ]; then
        minimum[$package]=$version
    elif [ -z "${minimum[$package]+set}" ]; then
        minimum[$package]=""
    fi
done < <(needs "$@" | sort -u)

for package in $(printf '%s\n' "${!minimum[@]}" | sort); do
    version=${minimum[$package]}
    echo "$package${version:+ (>= $version)}"
done | paste -sd ',' | sed 's/,/, /g'
