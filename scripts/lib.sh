# Shared helpers of the build and test scripts.

# Installs the named Debian packages that are missing, when we are root and apt-get is
# there. Returns non-zero when a package is missing and cannot be installed.
need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "missing packages: ${missing[*]} (not root, cannot install)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    if [ ! -f build/.apt-updated ] || [ -n "${QUOR_APT_UPDATE:-}" ]; then
        mkdir -p build && apt-get -o DPkg::Lock::Timeout=900 update -qq && : > build/.apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

jobs_count() { nproc 2>/dev/null || echo 2; }
