#!/usr/bin/env bash
# man_pages.sh PAGE...: every built manual page renders without a single warning from man/groff.
set -euo pipefail
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
export LC_ALL=C.UTF-8 MANWIDTH=80

for page in "$@"; do
  name=$(basename "$page")
  if [ ! -s "$page" ]; then
    fail "$name: not built"
    continue
  fi
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name: man failed: $warnings"
  [ -z "$warnings" ] || fail "$name: warnings: $warnings"
  text=$(man -l "$page" 2>/dev/null)
  # The page's title line names it as NAME(SECTION), and the NAME section names it again.
  expect_contains "$name title" "$text" "${name%.*}(${name##*.})"
  expect_contains "$name NAME section" "$(sed -n '/^NAME/,/^$/p' <<<"$text")" "${name%.*} - "
done
finish
