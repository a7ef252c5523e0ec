#!/usr/bin/env bash
# Builds everything and runs ctest for every build type with g++ and clang, under Make and
# Ninja, with warnings as errors, and prints one line per build. Too long for CI, which runs
# the host and Release legs; run it before changing compilers, flags or the build files.
#   QUOR_MATRIX_COMPILERS="g++ clang++"  QUOR_MATRIX_GENERATORS="make ninja"
#   QUOR_MATRIX_TYPES="Debug Release RelWithDebInfo MinSizeRel"  QUOR_MATRIX_ROOT=build/matrix
#   QUOR_MATRIX_JOBS (default: every processor)
# Exits non-zero when a build or a test failed. A build that passed keeps its tree without
# the end-to-end scratch folders (about 2 GiB each); a failed one keeps everything.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
need_packages cmake g++ clang ninja-build libgtest-dev util-linux mount man-db groff-base || exit 1

compilers=${QUOR_MATRIX_COMPILERS:-g++ clang++}
generators=${QUOR_MATRIX_GENERATORS:-make ninja}
types=${QUOR_MATRIX_TYPES:-Debug Release RelWithDebInfo MinSizeRel}
root=${QUOR_MATRIX_ROOT:-build/matrix}
jobs=${QUOR_MATRIX_JOBS:-$(jobs_count)}

c_compiler_for() { case $1 in clang++*) echo "${1/clang++/clang}" ;; g++*) echo "${1/g++/gcc}" ;; *) echo cc ;; esac; }
generator_name() { case $1 in ninja) echo Ninja ;; *) echo "Unix Makefiles" ;; esac; }

rows=()
failed=0
for cxx in $compilers; do
    for gen in $generators; do
        for type in $types; do
            tree=$root/$cxx-$gen-$type
            log=$tree.log
            echo "=== $cxx, $gen, $type"
            rm -rf "$tree" && mkdir -p "$tree"
            built=no tested=no
            if cmake -S . -B "$tree" -G "$(generator_name "$gen")" -DCMAKE_BUILD_TYPE="$type" \
                    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$(c_compiler_for "$cxx")" \
                    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$log" 2>&1 &&
                cmake --build "$tree" -j "$jobs" >>"$log" 2>&1; then
                built=yes
                if ctest --test-dir "$tree" -j "$jobs" --output-on-failure >>"$log" 2>&1; then
                    tested=passed
                    rm -rf "$tree/e2e-scratch"
                else
                    tested=FAILED
                fi
            fi
            [ "$built" = yes ] && [ "$tested" = passed ] || { failed=1; tail -30 "$log"; }
            summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
            rows+=("$(printf '%-8s %-6s %-15s built: %-4s ctest: %-7s %s' "$cxx" "$gen" "$type" "$built" "$tested" "$summary")")
            echo "${rows[-1]}"
        done
    done
done

echo "=== build matrix (logs in $root/*.log)"
printf '%s\n' "${rows[@]}"
exit $failed
