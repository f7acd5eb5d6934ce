#!/usr/bin/env bash
# systemd_units.sh PREFIX BUILD: the installed user units pass systemd-analyze verify, and the
# service runs the program installed under PREFIX, also when that path holds a blank or a "%".
set -euo pipefail
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
prefix=$1 build=$2
units=$prefix/lib/systemd/user

for unit in zorvan-update.service zorvan-update.timer; do
  [ -f "$units/$unit" ] || fail "$unit not installed in $units"
done
expect_equal "ExecStart" "ExecStart=$prefix/bin/zorvan-update --all --quiet --skip-metered" \
  "$(grep '^ExecStart=' "$units/zorvan-update.service")"
expect_equal "Type" "Type=oneshot" "$(grep '^Type=' "$units/zorvan-update.service")"
for line in OnCalendar=daily RandomizedDelaySec=1h Persistent=true WantedBy=timers.target; do
  grep -qx "$line" "$units/zorvan-update.timer" || fail "zorvan-update.timer lacks $line"
done

# verify reads the units as the user manager would, checks every setting, finds the program
# that ExecStart names and the pages that Documentation names (among the installed ones); it
# works without a running manager.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime MANPATH=$prefix/share/man
expect_status "systemd-analyze verify" 0 systemd-analyze --user verify \
  "$units/zorvan-update.service" "$units/zorvan-update.timer"
[ -z "$output" ] || fail "systemd-analyze verify says: $output"

# A prefix that systemd would split or read as specifiers.
odd_prefix="$runtime/odd prefix 100%"
cmake --install "$build" --prefix "$odd_prefix" >/dev/null
expect_equal "ExecStart with a blank and a %" \
  "ExecStart=\"${odd_prefix//%/%%}/bin/zorvan-update\" --all --quiet --skip-metered" \
  "$(grep '^ExecStart=' "$odd_prefix/lib/systemd/user/zorvan-update.service")"
expect_status "systemd-analyze verify under the odd prefix" 0 systemd-analyze --user verify \
  "$odd_prefix/lib/systemd/user/zorvan-update.service"
[ -z "$output" ] || fail "systemd-analyze verify under the odd prefix says: $output"

# The check itself finds a unit that names a missing program.
broken=$runtime/broken
mkdir "$broken"
sed "s|^ExecStart=.*|ExecStart=$runtime/no-such-program --all|" "$units/zorvan-update.service" \
  >"$broken/zorvan-update.service"
expect_status "verify of a unit without its program" 1 systemd-analyze --user verify \
  "$broken/zorvan-update.service"
finish
