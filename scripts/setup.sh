#!/usr/bin/env bash
# Installs what building and testing X9TR needs on Debian 12, when missing.
# It speaks on stderr, so that the output of a command run after it stays
# the program's alone.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev libcli11-dev ccache libpcap-dev tshark
          python3-serial iperf3 iproute2 iputils-ping)
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    # tshark's package asks whether non-root users may capture; the tests only read captures.
    echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
    # iperf3's package asks whether to start a server at boot; the tests start their own.
    echo 'iperf3 iperf3/start_daemon boolean false' | debconf-set-selections
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
