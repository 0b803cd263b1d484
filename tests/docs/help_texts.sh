#!/usr/bin/env bash
# The help of the programs against what a terminal and the other documents hold:
# every line of every help text fits 80 columns; the whole reference of "kesto-usb help TOPIC" is
# in the manual page (every JSON word); and the characters that the journal escapes for
# spreadsheets are one list in the README, the manual page and "kesto-usb help journal".
#   help_texts.sh BUILD   (BUILD holds kesto-usb, ft232r-image and, where built, the window program)
set -euo pipefail
build=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
kesto=$build/src/app/cli/kesto-usb
tool=$build/tools/ft232r-image
page=$repo/packaging/man/kesto-usb.1.in
status=0

# ---- 80 columns, on a pipe (as here) where no terminal width is known; a terminal's width
wide() {  # what, text
  local long
  long=$(LC_ALL=C.UTF-8 grep -nE '^.{81,}' <<<"$2" || true)
  if [ -n "$long" ]; then
    echo "$1: lines over 80 columns:"
    sed 's/^/  /' <<<"$long"
    status=1
  fi
}
texts=("--help" "help" "help exit-status" "help journal" "help json" "help help")
for command in list show update backup restore watch history report check; do texts+=("$command --help"); done
for arguments in "${texts[@]}"; do
  # shellcheck disable=SC2086
  wide "kesto-usb $arguments" "$("$kesto" $arguments)"
done
wide "ft232r-image --help" "$("$tool" --help)"
window=$build/src/app/KESTO_USB_Update_for_WIN8_1
if [ -x "$window" ]; then  # run by its name, as from the menu or a shell, so that its usage line names it so
  wide "KESTO_USB_Update_for_WIN8_1 --help" \
    "$(PATH=$(dirname "$window"):$PATH QT_QPA_PLATFORM=offscreen KESTO_USB_Update_for_WIN8_1 --help 2>/dev/null)"
fi
# On a terminal of 60 columns (a pseudo-terminal made by script(1)), help is wrapped to 60.
narrow=$(script -qec "stty cols 60 rows 40; $(printf '%q' "$kesto") help journal" /dev/null </dev/null | sed 's/\r$//')
if ! grep -q '^Journal: ' <<<"$narrow" || LC_ALL=C.UTF-8 grep -qE '^.{61,}' <<<"$narrow"; then
  echo "kesto-usb help journal on a terminal of 60 columns is not wrapped to 60:"
  sed 's/^/  /' <<<"$narrow"
  status=1
fi
topics=$("$kesto" --help | sed -n 's/^  kesto-usb help \([a-z-]*\) .*/\1/p' | tr '\n' ' ')
[ "$topics" = "exit-status journal json " ] || { echo "kesto-usb --help lists the topics \"$topics\""; status=1; }

# ---- the reference whole in the manual page: every quoted word of the JSON topic
roff=$(sed 's/\\-/-/g; s/\\(aq/'"'"'/g' "$page")
missing=$("$kesto" help json | grep -oE '"[A-Za-z][A-Za-z -]*"' | sort -u | while read -r word; do
  grep -qwF -- "${word//\"/}" <<<"$roff" || echo "$word"
done)
if [ -n "$missing" ]; then
  echo "kesto-usb.1: the JSON words of kesto-usb help json that the manual page lacks:" $missing
  status=1
fi

# ---- one list of the characters that get a ' in the journal
# The characters named in a phrase: = + - @ ' as themselves, roff's \- and \(aq, or in words.
escaped() {
  sed 's/\\-/-/g; s/\\(aq/'"'"'/g; s/`//g' | grep -oE "[-=+@']|tab|carriage return" | sort -u | tr '\n' ' '
}
readme=$(tr '\n' ' ' <"$repo/README.md" | grep -oE 'would take as a formula \(it begins with [^)]*\), or that begins with .{3}' |
  sed 's/would take as a formula//' | escaped)
manual=$(tr '\n' ' ' <"$page" | grep -oE 'A field that begins with .{1,80} is written with one' | sed 's/is written with one//' |
  escaped)
help=$("$kesto" help journal | tr '\n' ' ' | grep -oE 'a field beginning with .{1,40} gets one leading' |
  sed 's/gets one leading//' | escaped)
echo "characters the journal escapes: README: $readme; manual page: $manual; kesto-usb help journal: $help"
if [ -z "$readme" ] || [ "$readme" != "$manual" ] || [ "$readme" != "$help" ]; then
  echo "the README, kesto-usb.1 and kesto-usb help journal name different characters (or none)"
  status=1
fi
exit "$status"
