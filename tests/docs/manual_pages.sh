#!/usr/bin/env bash
# Each manual page against its program's --help: the same options (for kesto-usb, command by
# command: the synopsis line of each command against "kesto-usb COMMAND --help"), and the same exit
# statuses (kesto-usb's in "kesto-usb help exit-status"); the README's table of exit statuses holds
# the same ones; and each page's ENVIRONMENT names every variable its program's sources read.
#   manual_pages.sh BUILD   (BUILD holds kesto-usb, ft232r-image and, where built, the window program)
set -euo pipefail
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
man=$repo/packaging/man
status=0

# The long options a help text offers (--help and Qt's --help-all left out).
help_options() { grep -oE '(^|[ ,])--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | grep -vxE -- '--help(-all)?' | sort -u; }
# The long options in roff text.
roff_options() { sed 's/\\-/-/g' | grep -oE -- '--[a-z][a-z-]*' | grep -vxE -- '--help(-all)?' | sort -u; }
# A section of a manual page, up to the next .SH.
section() { awk -v name="$2" '/^\.SH /{inside = ($0 == ".SH " name)} inside' "$1"; }
# The exit statuses a help text's "Exit status:" table gives.
help_statuses() { sed -n '/^Exit status:/,/^$/p' | grep -oE '^  [0-9]+ ' | tr -d ' ' | sort -n | tr '\n' ' '; }
roff_statuses() { section "$1" "EXIT STATUS" | grep -oE '^\.B [0-9]+$' | cut -d' ' -f2 | sort -n | tr '\n' ' '; }

same() {  # what, expected (the help), actual (the manual page)
  if [ "$2" != "$3" ]; then
    echo "$1 differ:"
    diff <(tr ' ' '\n' <<<"$2" | sed '/^$/d') <(tr ' ' '\n' <<<"$3" | sed '/^$/d') | sed 's/^</  --help only:/; s/^>/  manual page only:/' | grep only || true
    status=1
  fi
}

kesto=$build/src/app/cli/kesto-usb
page=$man/kesto-usb.1.in
for command in list show update backup restore watch history report check; do
  # The synopsis line of the command: from ".B command" to the next ".br".
  synopsis=$(section "$page" SYNOPSIS | awk -v c="$command" '$0 == ".B " c {inside = 1} /^\.br/ {inside = 0} inside')
  [ -n "$synopsis" ] || { echo "kesto-usb.1: no synopsis line for $command"; status=1; }
  same "kesto-usb $command: the options of --help and of the manual page's synopsis" \
    "$("$kesto" "$command" --help | help_options | tr '\n' ' ')" "$(roff_options <<<"$synopsis" | grep -vx -- --library | tr '\n' ' ')"
  same "kesto-usb $command: the options of --help and of the manual page's OPTIONS" \
    "$("$kesto" "$command" --help | help_options | tr '\n' ' ')" \
    "$(section "$page" OPTIONS | awk -v c="$command" '/^\.TP/{getline item; getline scope; if (scope ~ /^\.RB \(/ && index(scope, " " c " ")) print item}' | roff_options | tr '\n' ' ')"
done
same "kesto-usb: the program's options" "$("$kesto" --help | sed '/^Subcommands:/,$d' | help_options | tr '\n' ' ')" \
  "$(section "$page" OPTIONS | awk '/^\.TP/{getline item; getline scope; if (scope !~ /^\.RB \(/) print item}' | roff_options | tr '\n' ' ')"
same "kesto-usb: the exit statuses of help exit-status and of the manual page" "$("$kesto" help exit-status | help_statuses)" \
  "$(roff_statuses "$page")"

tool=$build/tools/ft232r-image
page=$man/ft232r-image.1.in
same "ft232r-image: the options of --help and of the manual page" "$("$tool" --help | help_options | tr '\n' ' ')" \
  "$(section "$page" OPTIONS | roff_options | tr '\n' ' ')"
same "ft232r-image: the exit statuses of --help and of the manual page" "$("$tool" --help | help_statuses)" "$(roff_statuses "$page")"

window=$build/src/app/KESTO_USB_Update_for_WIN8_1
page=$man/KESTO_USB_Update_for_WIN8_1.1.in
if [ -x "$window" ]; then
  same "KESTO_USB_Update_for_WIN8_1: the options of --help and of the manual page" \
    "$(QT_QPA_PLATFORM=offscreen "$window" --help | help_options | tr '\n' ' ')" "$(section "$page" OPTIONS | roff_options | tr '\n' ' ')"
  same "KESTO_USB_Update_for_WIN8_1: the exit statuses of --help and of the manual page" \
    "$(QT_QPA_PLATFORM=offscreen "$window" --help | help_statuses)" "$(roff_statuses "$page")"
fi

# The README's one table: a row per status, the same statuses as every program's help.
readme=$(awk '/^\| Status \| `kesto-usb`/{inside = 1} inside && !/^\|/{exit} inside' "$repo/README.md" |
  grep -oE '^\| [0-9]+ ' | tr -d '| ' | sort -n | tr '\n' ' ')
same "kesto-usb help exit-status and the README's table: the exit statuses" "$("$kesto" help exit-status | help_statuses)" \
  "$readme"
same "ft232r-image --help and the README's table: the exit statuses" "$("$tool" --help | help_statuses)" "$readme"

# The environment variables that sources read (getenv and its kin, and the emulated library's
# configuration variable), and the ones a page's ENVIRONMENT names.
read_variables() {
  grep -rhoE '(getenv|_wgetenv|EnvironmentFolder|qEnvironmentVariable[A-Za-z]*)\(L?"[A-Z_][A-Z0-9_]*"|kConfigVariable = "[A-Z0-9_]+"' "$@" |
    grep -oE '"[A-Z0-9_]+"' | tr -d '"' | sort -u | tr '\n' ' ' || true
}
named_variables() { section "$1" ENVIRONMENT | grep -oE '^\.BR? [A-Z][A-Z0-9_]+' | cut -d' ' -f2 | sort -u | tr '\n' ' '; }
shared=$(read_variables "$repo/src/device" "$repo/src/updater" "$repo/tests/emulator/emulated_ftd2xx.cpp")
for program in kesto-usb ft232r-image KESTO_USB_Update_for_WIN8_1; do
  page=$man/$program.1.in
  section "$page" ENVIRONMENT | grep -q . || { echo "$program.1: no ENVIRONMENT section"; status=1; }
  case $program in
    kesto-usb) read=$shared ;;
    ft232r-image) read=$(read_variables "$repo/tools") ;;
    *) read="$shared $(read_variables "$repo/src/app")" ;;
  esac
  for variable in $read; do
    grep -qw "$variable" <<<"$(named_variables "$page")" || { echo "$program.1: ENVIRONMENT does not name $variable"; status=1; }
  done
done
exit "$status"
