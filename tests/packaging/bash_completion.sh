#!/usr/bin/env bash
# The bash completion of kesto-usb and ft232r-image (packaging/completion/), each loaded as
# bash-completion loads it and called as bash calls it on a command line: the words it offers.
#   bash_completion.sh KESTO_USB FT232R_IMAGE EMULATED_LIBRARY
set -uo pipefail
kesto=$(realpath "$1") tool=$(realpath "$2") library=$(realpath "$3")
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0

# completions PROGRAM WORD...: what the completion offers for the last word, one a line, sorted.
completions() {
  local program=$1 function
  shift
  function=$(complete -p "$(basename "$program")" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$program" "$@")
  COMP_CWORD=$#
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$(basename "$program")" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {  # what, expected (one a line, in any order), actual (sorted)
  if [ "$(sort <<<"$2")" != "$3" ]; then
    echo "$1:"
    diff <(echo "$2") <(echo "$3") | sed 's/^</  expected:/; s/^>/  offered: /' | grep -E 'expected|offered'
    status=1
  fi
}

# The long options a help text offers.
help_options() { grep -oE '(^|[ ,])--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u; }

source "$repo/packaging/completion/kesto-usb"
source "$repo/packaging/completion/ft232r-image"
kesto_usb=$(basename "$kesto")

expect "kesto-usb <TAB>" "$(printf '%s\n' backup check help history list report restore show update watch)" \
  "$(completions "$kesto" "")"
expect "kesto-usb re<TAB>" "$(printf '%s\n' report restore)" "$(completions "$kesto" re)"
mkdir -p "$scratch/libraries" && touch "$scratch/libraries/lib one.so"
expect "kesto-usb --library <folder>/lib<TAB> (a name with a space, whole)" "$scratch/libraries/lib one.so" \
  "$(completions "$kesto" --library "$scratch/libraries/lib")"
expect "kesto-usb help j<TAB>" "$(printf '%s\n' journal json)" "$(completions "$kesto" help j)"
expect "kesto-usb --<TAB>" "$("$kesto" --help | sed '/^Subcommands:/,$d' | help_options)" \
  "$(completions "$kesto" --)"
for command in list show update backup restore watch history report check; do
  expect "kesto-usb $command --<TAB> (the options of kesto-usb $command --help)" \
    "$("$kesto" "$command" --help | help_options)" "$(completions "$kesto" "$command" --)"
done
expect "kesto-usb --library LIB update --all --d<TAB>" "$(printf '%s\n' --device --dry-run)" \
  "$(completions "$kesto" --library "$library" update --all --d)"

# --device: the numbers of the devices the listing shows (two emulated devices here).
cp "$repo/tests/emulator/demo/kesto-demo.hex" "$scratch/a.hex"
cp "$repo/tests/emulator/demo/kesto-demo.hex" "$scratch/b.hex"
printf 'device a.hex\ndevice b.hex\n' >"$scratch/emulation.conf"
export KESTO_FTD2XX_EMULATION=$scratch/emulation.conf
expect "kesto-usb --library LIB show --device <TAB>" "$(printf '%s\n' 0 1)" \
  "$(completions "$kesto" --library "$library" show --device "")"
expect "kesto-usb --library LIB update -d 1<TAB>" "1" "$(completions "$kesto" --library "$library" update -d 1)"

# restore: image files, folders, and the backup folder by its whole path.
mkdir -p "$scratch/work/images" "$scratch/state/kesto-usb-update/backups"
touch "$scratch/work/unit-7.hex" "$scratch/work/notes.txt" "$scratch/state/kesto-usb-update/backups/KB000123_7100_20261216T015520Z.hex"
export XDG_STATE_HOME=$scratch/state
cd "$scratch/work"
expect "kesto-usb restore <TAB>" "$(printf '%s\n' images unit-7.hex "$scratch/state/kesto-usb-update/backups/")" \
  "$(completions "$kesto" restore "")"
expect "kesto-usb restore BACKUPS/K<TAB>" "$scratch/state/kesto-usb-update/backups/KB000123_7100_20261216T015520Z.hex" \
  "$(completions "$kesto" restore --dry-run "$scratch/state/kesto-usb-update/backups/K")"
expect "kesto-usb backup <TAB>" "$(printf '%s\n' images unit-7.hex)" "$(completions "$kesto" backup "")"

expect "ft232r-image --s<TAB>" "$(printf '%s\n' --serial --show)" "$(completions "$tool" --s)"
expect "ft232r-image --<TAB> (the options of ft232r-image --help)" "$("$tool" --help | help_options)" \
  "$(completions "$tool" --)"
expect "ft232r-image --serial X <TAB>" "$(printf '%s\n' images unit-7.hex)" "$(completions "$tool" --serial X "")"
expect "ft232r-image --serial <TAB> (a value, not a file)" "" "$(completions "$tool" --serial "")"
[ "$status" -eq 0 ] && echo "bash completion: every case as expected"
exit "$status"
