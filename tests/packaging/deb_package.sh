#!/usr/bin/env bash
# deb_package.sh BUILD WORK: `cpack -G DEB` of the build makes a package whose control fields,
# dependencies and files are those of an installable Debian package of the whole tree, and which
# lintian finds no error in.
set -euo pipefail
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
build=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
  finish
fi
shopt -s nullglob
debs=("$work"/*.deb)
expect_equal "packages made" 1 "${#debs[@]}"
[ ${#debs[@]} -eq 1 ] || finish
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
expect_equal "Package" zorvan "$(field Package)"
expect_equal "Version" "$(sed -n 's/^project(Quenlo VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")" \
  "$(field Version)"
expect_equal "Architecture" "$(dpkg --print-architecture)" "$(field Architecture)"
expect_equal "Section" net "$(field Section)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'Name <address>': $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
expect_equal "package file name" "zorvan_$(field Version)_$(field Architecture).deb" "$(basename "$deb")"

# Depends, as "name" per clause alternative, without versions.
depends=$(field Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/([^)]*)//g; s/|/\n/g' | tr -d ' ' | sed '/^$/d' | sort -u)
for package in libc6 libstdc++6 libsdbus-c++1; do
  grep -qx "$package" <<<"$depends_names" || fail "Depends lacks $package: $depends"
done

# Unpacked, the package holds each kind of file, in the places a /usr installation has them.
root=$work/root
dpkg-deb -x "$deb" "$root"
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
expected=(
  /usr/bin/zorvan /usr/bin/zorvan-update /usr/bin/quenlo-get
  /usr/lib/libQuenlo.so /usr/lib/libQuenlo.so.1 /usr/include/Quenlo.h
  /usr/lib/pkgconfig/quenlo.pc /usr/lib/cmake/Quenlo/QuenloConfig.cmake
  /usr/lib/cmake/Quenlo/QuenloConfigVersion.cmake /usr/lib/cmake/Quenlo/QuenloTargets.cmake
  /usr/share/dbus-1/services/Zorvan.Server.service /usr/share/dbus-1/interfaces/Zorvan.xml
  /usr/lib/systemd/user/zorvan.service
  /usr/lib/systemd/user/zorvan-update.service /usr/lib/systemd/user/zorvan-update.timer
  /usr/share/man/man1/zorvan-update.1.gz /usr/share/man/man1/zorvan.1.gz
  /usr/share/man/man1/quenlo-get.1.gz /usr/share/man/man3/quenlo.3.gz
  /usr/share/bash-completion/completions/zorvan-update
  /usr/share/doc/zorvan/copyright /usr/share/doc/zorvan/changelog.gz
  /usr/bin/zorvan-manifest /usr/share/man/man1/zorvan-manifest.1.gz
  /usr/bin/zorvan-repo /usr/share/man/man1/zorvan-repo.1.gz
  /usr/share/bash-completion/completions/zorvan-repo
)
for file in "${expected[@]}"; do
  grep -qx -- "$file" <<<"$files" || fail "the package lacks $file"
done
expect_equal "activation Exec" "Exec=/usr/bin/zorvan" \
  "$(grep '^Exec=' "$root/usr/share/dbus-1/services/Zorvan.Server.service" 2>/dev/null)"
expect_equal "service ExecStart" "ExecStart=/usr/bin/zorvan-update --all --due --quiet --skip-metered --retry 3" \
  "$(grep '^ExecStart=' "$root/usr/lib/systemd/user/zorvan-update.service" 2>/dev/null)"
expect_equal "activation SystemdService" "SystemdService=zorvan.service" \
  "$(grep '^SystemdService=' "$root/usr/share/dbus-1/services/Zorvan.Server.service" 2>/dev/null)"
expect_equal "server ExecStart" "ExecStart=/usr/bin/zorvan" \
  "$(grep '^ExecStart=' "$root/usr/lib/systemd/user/zorvan.service" 2>/dev/null)"
# Every installed program has its manual page.
for program in "$root"/usr/bin/*; do
  [ -f "$root/usr/share/man/man1/${program##*/}.1.gz" ] || fail "${program##*/} has no manual page"
done

# Every shared library that a shipped ELF file needs comes from the package itself or from a
# package that Depends names; so the dependencies are those of the linked libraries.
shipped=$(find "$root" -name '*.so*' -printf '%f\n')
while read -r elf; do
  [[ $(file -b "$elf") == ELF* ]] || continue
  for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    grep -qx -- "$needed" <<<"$shipped" && continue
    # (awk reads to the end: a reader that stops early fails the pipe under pipefail)
    path=$(ldconfig -p | awk -v lib="$needed" '$1 == lib && /x86-64|x86_64/ && !found {print $NF; found = 1}')
    [ -n "$path" ] || { fail "$needed (needed by ${elf#"$root"}) not found on this machine"; continue; }
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
      dpkg -S "/usr$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null || true)
    owner=${owner%%:*}
    [ -n "$owner" ] || { fail "no Debian package owns $path"; continue; }
    grep -qx -- "$owner" <<<"$depends_names" ||
      fail "Depends lacks $owner, which has $needed for ${elf#"$root"}: $depends"
  done
done < <(find "$root" -type f)

# Installable here: each clause of Depends is met by a package installed on this machine.
while read -r clause; do
  [ -n "$clause" ] || continue
  met=0
  IFS='|' read -r -a alternatives <<<"$clause"
  for alternative in "${alternatives[@]}"; do
    read -r name relation version <<<"${alternative//[()]/ }"
    installed=$(dpkg-query -W -f='${Status} ${Version}\n' "$name" 2>/dev/null |
      awk '/install ok installed/ && !found {print $4; found = 1}')
    [ -n "$installed" ] || continue
    if [ -z "${relation:-}" ] || dpkg --compare-versions "$installed" "$relation" "$version"; then met=1; fi
  done
  [ "$met" = 1 ] || fail "Depends clause not met on this machine: $clause"
done < <(tr ',' '\n' <<<"$depends")

# lintian, Debian's package checker, finds no error (E:) in the package; warnings are its advice.
errors=$(lintian --no-cfg "$deb" 2>&1 | grep '^E: ' || true)
[ -z "$errors" ] || fail "lintian errors: $errors"
finish
