#!/usr/bin/env bash
# completion.sh PREFIX: the installed bash completion of zorvan-update, sourced in bash, registers
# itself and completes options, and file names where a file goes.
set -euo pipefail
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"
completion=$1/share/bash-completion/completions/zorvan-update

# shellcheck source=/dev/null
source "$completion"
expect_equal "complete -p" "complete -o filenames -F _zorvan_update zorvan-update" \
  "$(complete -p zorvan-update)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch alpha.toml 'my password' beta.pub
mkdir configs

# completions PROGRAM FUNCTION WORD...: what PROGRAM's completion FUNCTION offers for the last
# word, one per line, sorted.
completions() {
  local function=$2
  COMP_WORDS=("$1" "${@:3}")
  COMP_CWORD=$(($# - 2))
  COMPREPLY=()
  "$function"
  if [ ${#COMPREPLY[@]} -gt 0 ]; then printf '%s\n' "${COMPREPLY[@]}" | sort; fi
}
# expect_completions PROGRAM FUNCTION "WORDS|EXPECTED"...: each case's completion.
expect_completions() {
  local program=$1 function=$2 entry words expected argv
  shift 2
  for entry in "$@"; do
    words=${entry%%|*}
    expected=${entry#*|}
    read -r -a argv <<<"$words"
    [[ $words == *" " ]] && argv+=("")  # the cursor on a new, empty word
    expect_equal "$program completion of [$words]" "$expected" \
      "$(completions "$program" "$function" "${argv[@]}")"
  done
}
lines() { printf '%s\n' "$@"; }

# Every option that --help lists, each at the start of its line.
all_long_options=$("$1/bin/zorvan-update" --help | sed -n 's/^  \(-[a-zA-Z], \)\{0,1\}\(--[a-z0-9-]*\).*/\2/p' | sort)
[ -n "$all_long_options" ] || fail "no options in --help"
all_files=$(lines alpha.toml beta.pub configs 'my password' | sort)

# words | expected (a "|"-free table; bash splits "--config=a" at "=" into three words)
cases=(
  "--|$all_long_options"
  "--c|$(lines --cacert --check --config --create-dirs)"
  "--pass|$(lines --password-file --password-stdin)"
  "-|$(lines "$all_long_options" -P -p -j -q -v -h | sort)"
  "--config a|alpha.toml"
  "--config = a|alpha.toml"
  "--config =|$all_files"
  "-p b|beta.pub"
  "--public-key-file c|configs"
  "--password-file my|my password"
  "--user |"
  "--health-check |"
  "--rollback a|alpha.toml"
  "--public-key |"
  "--sha256 |"
  "--jobs |"
  "--check https://example.org/tool.bin a|alpha.toml"
  "--quiet |$all_files"
)
expect_completions zorvan-update _zorvan_update "${cases[@]}"

# zorvan-repo's: the commands, DIR a folder, FILE any file, ROLE a role, --expires a role's name.
# shellcheck source=/dev/null
source "$1/share/bash-completion/completions/zorvan-repo"
expect_equal "complete -p zorvan-repo" "complete -o filenames -F _zorvan_repo zorvan-repo" \
  "$(complete -p zorvan-repo)"
repo_cases=(
  " |$(lines add init publish refresh rotate)"
  "r|$(lines refresh rotate)"
  "--|$(lines --expires --help --name)"
  "add |configs"
  "add configs a|alpha.toml"
  "rotate configs t|$(lines targets timestamp)"
  "--expires s|snapshot="
  "--expires timestamp=2 p|publish"
  "add configs alpha.toml --name |"
)
expect_completions zorvan-repo _zorvan_repo "${repo_cases[@]}"
finish
