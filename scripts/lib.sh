# Shared by the README's commands: packages, build, and the private network namespace.
# shellcheck shell=bash

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What building the programs and running the demo need from Debian (scdoc: the manual pages are
# part of every build; libcurl4-openssl-dev: the https engine; libssl-dev: its shared trust store;
# libzstd-dev: patches and compressed files; libdivsufsort-dev: the publisher's tool's patches).
packages=(g++ cmake ninja-build pkg-config libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev nlohmann-json3-dev
  systemd dbus-daemon dbus-bin python3 iproute2 util-linux libtomlplusplus-dev scdoc libsodium-dev
  libcurl4-openssl-dev libssl-dev libdivsufsort-dev libzstd-dev)
# What the demo runs on top: it signs its releases with minisign, and serves its delta update
# over https from nginx with an authority it makes with openssl.
demo_packages=(minisign nginx-light openssl)
# What the tests, the fuzzing and the benchmarks need on top: the packaging tests render the
# pages (man-db), verify the units (systemd), read the binaries (binutils, file) and build the
# Debian package (dpkg-dev for dpkg-shlibdeps) and check it (lintian); the signature tests sign
# with minisign, and the https tests serve from nginx with an authority made by openssl (the
# demo's packages).
# The TUF conformance suite (../shared/tuf-conformance) runs on pytest with python-tuf's own
# needs, and under faketime.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev python3-dbus python3-gi libglib2.0-bin
  clang libclang-rt-14-dev curl wget man-db dpkg-dev binutils file lintian bsdiff zstd tmux
  "${demo_packages[@]}" python3-pytest python3-cryptography python3-requests python3-urllib3
  faketime)

# ensure_packages [PACKAGE...]: the build packages and these, installed when missing.
ensure_packages() {
  local missing=() p
  for p in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages; install them as root with:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  # Packages such as nginx must not start as system services here.
  local policy=/usr/sbin/policy-rc.d had_policy=1
  [ -e "$policy" ] || { had_policy=0; printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ "$had_policy" -eq 1 ] || rm -f "$policy"
}

# build DIR [cmake options...]: configure once, then build everything.
build() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# in_namespace COMMAND...: runs a command with its own network (loopback only) and session bus.
in_namespace() {
  local inner='ip link set lo up && exec dbus-run-session -- "$@"'
  if unshare -rn true 2>/dev/null; then
    unshare -rn sh -c "$inner" sh "$@"
  else
    unshare -n sh -c "$inner" sh "$@"
  fi
}
