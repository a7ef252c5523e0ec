# shellcheck shell=bash
# Shared helpers of the build and test scripts, sourced from the top of the tree. Every leg
# (scripts/legs/*.sh) changes there first and takes its skip and install helpers from here.

# A leg exits 0 when it passed, 77 when it cannot run here, anything else when it failed.
EXIT_LEG_SKIPPED=77

# CI runs every leg: there a leg that can only be skipped counts as failed (scripts/test.sh).
under_ci() { [ -n "${QUOR_REQUIRE_ALL_LEGS:-}" ] || [ "${CI:-}" = true ]; }

# Ends the leg as skipped, saying why.
skip_leg() {
    if under_ci; then
        echo "SKIPPED, which fails under CI: $*" >&2
    else
        echo "SKIPPED: $*" >&2
    fi
    exit $EXIT_LEG_SKIPPED
}

# apt-get, waiting for another one that holds the package lock rather than failing at once.
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }

# Installs the named Debian packages that are missing, when we are root and apt-get is
# there. Returns non-zero when a package is missing and cannot be installed; the missing
# ones are left in $missing_packages.
missing_packages=""
need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    missing_packages="${missing[*]}"
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "missing packages: ${missing[*]} (not root, cannot install)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    if [ ! -f build/.apt-updated ] || [ -n "${QUOR_APT_UPDATE:-}" ]; then
        mkdir -p build && apt_get update -qq && : > build/.apt-updated
    fi
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The packages a leg needs: a leg without them is skipped, naming them.
leg_packages() {
    need_packages "$@" ||
        skip_leg "the packages $missing_packages are missing and cannot be installed here"
}

jobs_count() { nproc 2>/dev/null || echo 2; }
