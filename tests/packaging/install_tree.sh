#!/usr/bin/env bash
# install_tree.sh PREFIX HOSTS_SOURCE VERSION: the tree installed to a fresh PREFIX works from there:
#   - every installed program has a RUNPATH to the prefix's library folder and runs;
#   - a host built with pkg-config and a host built with find_package(Quenlo) link and run;
#   - a copy of the tree elsewhere still finds its own files;
#   - the installed zorvan-update, through the installed server that the bus starts from the
#     installed activation file, updates a file from a local web server.
set -euo pipefail
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
prefix=$(realpath "$1") hosts=$2 version=$3
libdir=$(realpath --relative-to="$prefix" "$(dirname "$(find "$prefix" -name quenlo.pc)")/..")
work=$(mktemp -d)
web=
cleanup() {
  [ -z "$web" ] || kill "$web" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# programs_run PREFIX: each program loads (a missing library would end it with 127) and answers
# --version with its name and the project's version.
programs_run() {
  local bin=$1/bin program
  for program in quenlo-get zorvan zorvan-update; do
    [ -x "$bin/$program" ] || { fail "$bin/$program not installed"; continue; }
    expect_status "$program --version" 0 env -u LD_LIBRARY_PATH "$bin/$program" --version
    expect_equal "$program --version" "$program $version" "$output"
  done
}

for program in quenlo-get zorvan zorvan-update; do
  expect_equal "RUNPATH of $program" "\$ORIGIN/../$libdir" "$(runpath "$prefix/bin/$program")"
done
programs_run "$prefix"

# The pkg-config host: the flags name the installed tree, and the host runs against it.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
expect_equal "pkg-config prefix" "$prefix" "$(realpath "$(pkg-config --variable=prefix quenlo)")"
expect_equal "pkg-config includedir" "$prefix/include" \
  "$(realpath "$(pkg-config --variable=includedir quenlo)")"
# shellcheck disable=SC2046  # the flags are words
if cc -Wall -Werror "$hosts/pkgconfig_host.c" $(pkg-config --cflags --libs quenlo) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quenlo)" -o "$work/pkgconfig_host"; then
  expect_status "pkg-config host" 0 "$work/pkgconfig_host"
  expect_equal "pkg-config host output" "GetString copied, LIBMAIN(reason 4) 0" "$output"
else
  fail "the pkg-config host does not build"
fi

# The find_package host, configured with nothing but the prefix.
if cmake -S "$hosts" -B "$work/cmake_host" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake_host" >>"$work/cmake.log" 2>&1; then
  # Nothing listens on port 80 of this address: the library's own engine answers 102.
  expect_status "find_package host" 0 "$work/cmake_host/cmake_host" http://127.0.14.9/none "$work/none"
  expect_equal "find_package host output" "HTTPDownload 102" "$output"
else
  fail "the find_package host does not build: $(cat "$work/cmake.log")"
fi

# A copy of the tree in another folder finds its own library and pkg-config paths.
cp -a "$prefix" "$work/moved"
for program in quenlo-get zorvan zorvan-update; do
  expect_equal "RUNPATH of the moved $program" "\$ORIGIN/../$libdir" "$(runpath "$work/moved/bin/$program")"
done
programs_run "$work/moved"
expect_equal "pkg-config prefix of the moved tree" "$work/moved" \
  "$(realpath "$(PKG_CONFIG_PATH=$work/moved/$libdir/pkgconfig pkg-config --variable=prefix quenlo)")"

# The installed programs at work, on a private bus of their own that reads only the installed
# activation file (share/dbus-1/services under the prefix).
# (It names the user service too, which a bus without systemd, as here, passes over.)
expect_equal "activation file" \
  "$(printf '[D-BUS Service]\nName=Zorvan.Server\nExec=%s\nSystemdService=zorvan.service' "$prefix/bin/zorvan")" \
  "$(cat "$prefix/share/dbus-1/services/Zorvan.Server.service")"
mkdir "$work/www" "$work/app" "$work/data"
head -c 300000 /dev/urandom >"$work/www/sample.bin"
touch -d '2 hours ago' "$work/www/sample.bin"
python3 -m http.server --bind 127.0.14.1 --directory "$work/www" 80 >"$work/web.log" 2>&1 &
web=$!
for _ in $(seq 100); do
  python3 -c 'import socket; socket.create_connection(("127.0.14.1", 80), 1)' 2>/dev/null && break
  sleep 0.1
done
update_twice() {
  "$1/bin/zorvan-update" --quiet http://127.0.14.1/sample.bin "$2" &&
    "$1/bin/zorvan-update" http://127.0.14.1/sample.bin "$2"
}
export -f update_twice
expect_status "zorvan-update through the installed server" 0 \
  env -u LD_LIBRARY_PATH XDG_DATA_HOME="$work/data" XDG_DATA_DIRS="$prefix/share" \
  dbus-run-session -- bash -c 'update_twice "$@"' bash "$prefix" "$work/app/sample.bin"
expect_contains "second run" "$output" "is up to date"
cmp -s "$work/www/sample.bin" "$work/app/sample.bin" || fail "the updated file differs from the served one"
finish
