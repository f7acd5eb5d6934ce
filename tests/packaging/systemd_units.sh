#!/usr/bin/env bash
# systemd_units.sh PREFIX BUILD: the installed user units pass systemd-analyze verify, both
# services are sandboxed to an exposure of at most 5.0, and each runs the program installed under
# PREFIX, also when that path holds a blank or a "%".
set -euo pipefail
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
prefix=$1 build=$2
units=$prefix/lib/systemd/user

for unit in zorvan.service zorvan-update.service zorvan-update.timer; do
  [ -f "$units/$unit" ] || fail "$unit not installed in $units"
done
expect_equal "ExecStart" "ExecStart=$prefix/bin/zorvan-update --all --due --quiet --skip-metered --retry 3" \
  "$(grep '^ExecStart=' "$units/zorvan-update.service")"
expect_equal "server ExecStart" "ExecStart=$prefix/bin/zorvan" \
  "$(grep '^ExecStart=' "$units/zorvan.service")"
# unit | lines it holds
expected_lines=(
  "zorvan.service|Type=dbus BusName=Zorvan.Server StandardError=journal"
  "zorvan-update.service|Type=oneshot SuccessExitStatus=75 TimeoutStartSec=2h StandardError=journal"
  "zorvan-update.timer|OnCalendar=hourly RandomizedDelaySec=5min Persistent=true WantedBy=timers.target"
)
for entry in "${expected_lines[@]}"; do
  for line in ${entry#*|}; do
    grep -qx "$line" "$units/${entry%%|*}" || fail "${entry%%|*} lacks $line"
  done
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

# The sandbox, as systemd rates it: at most 5.0 ("OK"; an unsandboxed service is 9.6 or more).
for unit in zorvan.service zorvan-update.service; do
  expect_status "systemd-analyze security $unit" 0 systemd-analyze security --user --offline=true \
    --no-pager "$units/$unit"
  exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$output")
  if [ -z "$exposure" ]; then
    fail "systemd-analyze security $unit gave no exposure: $output"
  elif ! awk -v e="$exposure" 'BEGIN { exit !(e <= 5.0) }'; then
    fail "$unit: exposure $exposure, more than 5.0"
  fi
done

# A prefix that systemd would split or read as specifiers.
odd_prefix="$runtime/odd prefix 100%"
cmake --install "$build" --prefix "$odd_prefix" >/dev/null
expect_equal "ExecStart with a blank and a %" \
  "ExecStart=\"${odd_prefix//%/%%}/bin/zorvan-update\" --all --due --quiet --skip-metered --retry 3" \
  "$(grep '^ExecStart=' "$odd_prefix/lib/systemd/user/zorvan-update.service")"
expect_equal "server ExecStart with a blank and a %" "ExecStart=\"${odd_prefix//%/%%}/bin/zorvan\"" \
  "$(grep '^ExecStart=' "$odd_prefix/lib/systemd/user/zorvan.service")"
expect_status "systemd-analyze verify under the odd prefix" 0 systemd-analyze --user verify \
  "$odd_prefix/lib/systemd/user/zorvan-update.service" "$odd_prefix/lib/systemd/user/zorvan.service"
[ -z "$output" ] || fail "systemd-analyze verify under the odd prefix says: $output"

# The check itself finds a unit that names a missing program.
broken=$runtime/broken
mkdir "$broken"
sed "s|^ExecStart=.*|ExecStart=$runtime/no-such-program --all|" "$units/zorvan-update.service" \
  >"$broken/zorvan-update.service"
expect_status "verify of a unit without its program" 1 systemd-analyze --user verify \
  "$broken/zorvan-update.service"
finish
