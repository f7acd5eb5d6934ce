#!/usr/bin/env bash
# install.sh BUILD PREFIX: installs the build into a fresh PREFIX, for the tests that need a tree.
set -euo pipefail
build=$1 prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
