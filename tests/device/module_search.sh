#!/bin/bash
# Where kesto-usb takes its libftdi module from: beside itself and in its install's library folder
# only. A file planted in a folder further up, in the current folder (on an LD_LIBRARY_PATH that
# names it), or in a place other users may write never runs; a module whose table is laid out for
# another program is refused before any entry is used; the error names every place looked at.
# Usage: module_search.sh KESTO_USB PLANTED_MODULE STALE_MODULE REAL_MODULE LIBDIR
set -u
program=$1 planted=$2 stale=$3 real=$4 libdir=$5
module=kesto-usb-libftdi.so
scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# install PREFIX: a copy of the program in PREFIX/bin, outside the build tree
install_program() {
  mkdir -p "$1/bin"
  cp "$program" "$1/bin/kesto-usb"
}

# run CASE PREFIX [ENV...]: kesto-usb list from $scratch/cwd, its output in $out, its status in $status
run() {
  local name=$1 prefix=$2
  shift 2
  rm -f "$scratch/mark"
  out=$(cd "$scratch/cwd" && env -u KESTO_FTD2XX_EMULATION KESTO_PLANTED_MARK="$scratch/mark" "$@" \
    "$prefix/bin/kesto-usb" list 2>&1)
  status=$?
  echo "--- $name: exit $status"
  echo "$out"
}

expect_not_run() {
  [[ -e $scratch/mark ]] && fail "$1: the planted module's code ran"
  [[ $status == 1 ]] || fail "$1: exit $status, not 1"
}

expect_output() {
  grep -qF -- "$2" <<<"$out" || fail "$1: the output does not say: $2"
}

mkdir -p "$scratch/cwd"
cp "$planted" "$scratch/cwd/$module"

# Planted in a folder above the install and in the current folder, the program's own places empty.
install_program "$scratch/up/prefix"
mkdir -p "$scratch/up/$libdir/kesto-usb-update" "$scratch/up/lib/kesto-usb-update"
cp "$planted" "$scratch/up/$libdir/kesto-usb-update/$module"
cp "$planted" "$scratch/up/lib/kesto-usb-update/$module"
cp "$planted" "$scratch/up/$module"
run above "$scratch/up/prefix" LD_LIBRARY_PATH=:
expect_not_run above
expect_output above "The libftdi backend is not at $scratch/up/prefix/bin/$module."
expect_output above "The libftdi backend is not at $scratch/up/prefix/$libdir/kesto-usb-update/$module."

# Only in the current folder, which an empty entry of LD_LIBRARY_PATH names.
install_program "$scratch/here/prefix"
run current_folder "$scratch/here/prefix" LD_LIBRARY_PATH=:
expect_not_run current_folder
expect_output current_folder "The libftdi backend is not at $scratch/here/prefix/bin/$module."

# In the program's own places, but writable by other users (the file, or its folder).
install_program "$scratch/open-file"
cp "$planted" "$scratch/open-file/bin/$module"
chmod o+w "$scratch/open-file/bin/$module"
run writable_file "$scratch/open-file"
expect_not_run writable_file
expect_output writable_file "The libftdi backend $scratch/open-file/bin/$module is refused: it may be written by users other than its owner."

install_program "$scratch/open-folder"
mkdir -p "$scratch/open-folder/$libdir/kesto-usb-update"
cp "$planted" "$scratch/open-folder/$libdir/kesto-usb-update/$module"
chmod o+w "$scratch/open-folder/$libdir/kesto-usb-update"
run writable_folder "$scratch/open-folder"
expect_not_run writable_folder
expect_output writable_folder "The libftdi backend $scratch/open-folder/$libdir/kesto-usb-update/$module is refused: its folder may be written by users other than its owner."

# The same file beside the program, kept as an install keeps it, is loaded: the mark shows it.
install_program "$scratch/kept"
cp "$planted" "$scratch/kept/bin/$module"
run kept "$scratch/kept"
[[ -e $scratch/mark ]] || fail "kept: the module beside the program was not loaded"
expect_output kept "lacks the entry point KestoLibftdiModule."

# A module of this version whose entry-point table is one entry short.
install_program "$scratch/stale"
cp "$stale" "$scratch/stale/bin/$module"
run stale "$scratch/stale"
[[ $status == 1 ]] || fail "stale: exit $status, not 1"
expect_output stale "$scratch/stale/bin/$module was built for another interface"

# The real module in the install's library folder is taken from there.
install_program "$scratch/real"
mkdir -p "$scratch/real/$libdir/kesto-usb-update"
cp "$real" "$scratch/real/$libdir/kesto-usb-update/$module"
run real "$scratch/real"
grep -qF "$module" <<<"$out" && fail "real: the module was not taken from the install's library folder"

echo "$failures failed"
[[ $failures == 0 ]]
