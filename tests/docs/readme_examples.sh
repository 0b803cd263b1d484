#!/usr/bin/env bash
# Runs every example session of the README and of the field-check page (docs/field-check.md: a
# ```text block whose first line starts with "$ ")
# as printed, through scripts/run.sh against a fresh command-line demo device, and compares what
# each command prints (stdout and stderr, as a terminal shows them) with the lines below it in the
# README. Times are left out of the comparison.
#   readme_examples.sh BUILD            check; a difference is shown as a diff, exit 1
#   readme_examples.sh BUILD --print    print every session as it runs now
#   readme_examples.sh BUILD --update   rewrite the documents' sessions with what they print now
# BUILD is a build folder holding kesto-usb, ft232r-image and the emulated device library.
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-check}
repo=$(cd "$(dirname "$0")/../.." && pwd)
# The README shows the repository as checked out in ~/kesto-usb-update.
shown_repo=/home/ana/kesto-usb-update
sections=("Command line: kesto-usb" "A production bench: kesto-usb watch" "The journal" "Backups and restore"
          "Recovering a device whose write broke off")

# The sessions run in a checkout of their own (the repository's files linked into a scratch
# folder), so that its build/run/demo is a fresh one and the paths are the ones printed.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
checkout=$scratch/kesto-usb-update
mkdir "$checkout"
for entry in "$repo"/* "$repo"/.[!.]*; do
  [ "$(basename "$entry")" = build ] || [ "$(basename "$entry")" = .git ] || ln -s "$entry" "$checkout/"
done
# build/run holds the programs of BUILD where a session names them by path; its demo is the scratch's.
mkdir -p "$checkout/build/run"
for entry in src tools tests; do ln -s "$build/$entry" "$checkout/build/run/$entry"; done
export KESTO_RUN_PREBUILT=$build
# The sessions preload stdbuf, which a sanitizer build would refuse as loaded before its runtime.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
unset KESTO_BUILD_ROOT

# What a session prints, as the README shows it.
run_session() {
  local line
  while IFS= read -r line; do
    [[ $line == '$ '* ]] || continue
    printf '%s\n' "$line"
    # Line-buffered, as on a terminal, so that stdout and stderr interleave as a user sees them.
    (cd "$checkout" && stdbuf -oL -eL bash -c "${line#'$ '}" </dev/null 2>&1) |
      sed "s|$checkout|$shown_repo|g; s|$build|$shown_repo/build/run|g; s|\r$||" || true
  done
}

# Times left out (also how long a unit took to be listed again, and in how many listings).
normalised() {
  sed -E 's|[0-9]{8}T[0-9]{6}Z(-[0-9]+)?|TIME|g; s|[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z|TIME|g;
          s|after [0-9]+\.[0-9]+ s \([0-9]+ listings?\)|after TIME|g'
}

status=0
# Runs the sessions of one document (its path in the repository), then checks that each of the
# sections named after it has one.
check_document() {
  local document=$repo/$1 output=$scratch/$(basename "$1").new section="" line expected actual wanted
  shift
  local -A sessions_in=()
  local block=() in_block=false
  : >"$output"
  (cd "$checkout" && bash scripts/run.sh --fresh >/dev/null)
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$in_block" = false ]; then
      [[ $line == '#'* ]] && section=$(sed -E 's/^#+ //' <<<"$line")
      printf '%s\n' "$line" >>"$output"
      [ "$line" = '```text' ] && { in_block=true; block=(); }
      continue
    fi
    if [ "$line" != '```' ]; then
      block+=("$line")
      continue
    fi
    in_block=false
    if [ ${#block[@]} -eq 0 ] || [[ ${block[0]} != '$ '* ]]; then
      printf '%s\n' "${block[@]}" >>"$output"
    else
      sessions_in[$section]=1
      expected=$(printf '%s\n' "${block[@]}")
      actual=$(printf '%s\n' "${block[@]}" | run_session)
      printf '%s\n' "$actual" >>"$output"
      if [ "$mode" = --print ]; then
        printf '== %s\n%s\n\n' "$section" "$actual"
      elif ! diff -u --label "$(basename "$document") ($section)" --label "as run now" <(normalised <<<"$expected") \
        <(normalised <<<"$actual") >"$scratch/diff"; then
        cat "$scratch/diff"
        status=1
      fi
    fi
    printf '%s\n' "$line" >>"$output"
  done <"$document"
  for wanted in "$@"; do
    if [ -z "${sessions_in[$wanted]:-}" ]; then
      echo "$(basename "$document"): the section \"$wanted\" has no example session (a \`\`\`text block starting with \"\$ \")"
      status=1
    fi
  done
  [ "$mode" != --update ] || cp "$output" "$document"
}

check_document README.md "${sections[@]}"
check_document docs/field-check.md "The steps"
if [ "$mode" = --update ]; then
  echo "README.md, docs/field-check.md: their example sessions rewritten with what they print now; check the diff"
  exit 0
fi
[ "$status" -eq 0 ] || [ "$mode" = --print ] ||
  echo "The documents' examples differ from what they print now (above). After checking the programs," \
    "bash tests/docs/readme_examples.sh $1 --update rewrites them."
[ "$mode" = --print ] && exit 0
exit "$status"
