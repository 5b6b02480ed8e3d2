#!/bin/bash
# Installs, with apt-get, only the packages that are missing, and any named
# on the command line (the benchmarks' tools). Quick and quiet when
# everything is there already.
set -euo pipefail

PACKAGES=(
    # build
    g++ cmake ninja-build pkg-config
    libssl-dev zlib1g-dev libpcre2-dev libtinyxml2-dev libntlm0-dev libpam0g-dev
    googletest libgtest-dev libgmock-dev
    # tests
    clang libclang-rt-14-dev clang-format gzip python3
    # test peers
    nginx openssl curl
    # a zone with summer time (Europe/Berlin) for the cache browser's bounds
    tzdata
    # DNS blacklist tests: a name server in a network namespace of their own
    dnsmasq-base iproute2
    # parent proxies, with the Basic and NTLM helpers, for the forward tests
    squid
    # PAM logins against a stack of the test's own (pam_matrix), never the machine's
    libpam-wrapper pamtester
    # load check through the proxy (ab)
    apache2-utils
    # SOCKS servers of the SOCKS tests
    dante-server microsocks
    # virus scanner and ICAP server (echo service) for the scanner tests
    clamav-daemon clamav c-icap
    # private network namespaces for the tests of daemons on fixed ports
    util-linux iproute2
    # the web interface driven by a real browser
    chromium chromium-driver python3-selenium
    # FTP servers of the FTP gateway tests (two listing styles)
    python3-pyftpdlib vsftpd
)
PACKAGES+=("$@")

missing=()
for pkg in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

# Test peers start their own services when installed; refuse that while we
# install, and leave the machine as it was.
created_policy=0
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    created_policy=1
fi
cleanup() { [[ $created_policy -eq 1 ]] && $SUDO rm -f /usr/sbin/policy-rc.d; true; }
trap cleanup EXIT

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
