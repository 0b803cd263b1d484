#!/usr/bin/env bash
# Builds the packages (scripts/package.sh) and checks them the way their ecosystems do:
# - the .deb: its file list, lintian (no errors, no warnings), desktop-file-validate, appstreamcli;
#   as root, installed with apt, its programs run, its files where the system looks for them, then
#   purged, leaving nothing behind (skipped, saying so, when not root);
# - the .zip: its file list, and that its programs are 64-bit and import only Windows' own DLLs.
# Installs nothing itself but the package under test: `bash scripts/deps.sh test` does.
# KESTO_BUILD_ROOT chooses where the builds go (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."

root=${KESTO_BUILD_ROOT:-build}
mkdir -p "$root"
root=$(cd "$root" && pwd)
package=kesto-usb-update
appstream_id=example.kesto_usb_update.KestoUsbUpdate
version=$(sed -n 's/^project(KestoUsbUpdate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$root/packages/${package}_${version}_$(dpkg --print-architecture).deb
zip=$root/packages/$package-$version-win64.zip

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# same <what> <expected> <actual>: compares two lists, one item a line.
same() {
  if ! diff -u --label "expected $1" --label "actual $1" <(echo "$2" | sort) <(echo "$3" | sort); then
    fail "$1"
  fi
}

bash scripts/package.sh all

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# ---- The .deb -------------------------------------------------------------------------------------
echo "== check: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
programs="KESTO_USB_Update_for_WIN8_1 kesto-usb ft232r-image"

expected="usr/lib/udev/rules.d/60-kesto-usb-update.rules
usr/lib/$package/kesto-usb-libftdi.so
usr/share/applications/kesto-usb-update.desktop
usr/share/metainfo/$appstream_id.metainfo.xml
usr/share/doc/$package/copyright
usr/share/doc/$package/changelog.gz"
for size in 16 24 32 48 256; do
  expected+=$'\n'"usr/share/icons/hicolor/${size}x$size/apps/kesto-usb-update.png"
done
for program in $programs; do
  expected+=$'\n'"usr/bin/$program"$'\n'"usr/share/man/man1/$program.1.gz"
done
for program in kesto-usb ft232r-image; do
  expected+=$'\n'"usr/share/bash-completion/completions/$program"
done
same "files of the .deb" "$expected" "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||')"

[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the .deb's version is not $version"
dpkg-deb -f "$deb" Depends | grep 'libqt6widgets6' >/dev/null || fail "no dependencies from the shared-library scan"

echo "-- lintian"
lintian --fail-on error,warning --show-overrides "$deb" || fail "lintian"

dpkg-deb -x "$deb" "$scratch/deb"
echo "-- desktop-file-validate, appstreamcli validate"
desktop-file-validate "$scratch/deb/usr/share/applications/kesto-usb-update.desktop" || fail "desktop-file-validate"
metainfo=$scratch/deb/usr/share/metainfo/$appstream_id.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

# ---- The .deb installed with apt, then purged ------------------------------------------------------
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=600 "$@"; }
# Whether dpkg is told not to unpack a path (slim images leave out manual pages): the last
# path-exclude or path-include pattern that matches decides.
left_out_by_dpkg() {
  local verdict=1 option pattern
  while read -r option pattern; do
    # shellcheck disable=SC2053 # the pattern is a glob, as dpkg reads it
    if [[ $1 == $pattern ]]; then [ "$option" = path-exclude ] && verdict=0 || verdict=1; fi
  done < <(cat /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* 2>/dev/null | grep -E '^path-(exclude|include)' || true)
  return $verdict
}

if [ "$(id -u)" -ne 0 ]; then
  echo "-- SKIPPED installing the .deb: that needs root (CI runs as root); the checks above ran"
else
  echo "-- apt-get install $deb"
  # What exists before, so that after the purge everything else of the package must be gone.
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$scratch/paths"
  while read -r path; do [ -e "$path" ] && echo "$path"; done <"$scratch/paths" >"$scratch/existed" || true
  apt_get install --reinstall "$deb"

  for program in $programs; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not found on PATH"
    output=$(QT_QPA_PLATFORM=offscreen "$program" --version 2>&1) || fail "$program --version exits with $?"
    echo "$program --version: $output"
    [[ "$output" == *"$version"* ]] || fail "$program --version does not say $version"
    man_page=/usr/share/man/man1/$program.1.gz
    if left_out_by_dpkg "$man_page"; then
      echo "$man_page: not checked, dpkg is told to leave out manual pages here"
    else
      [ -f "$man_page" ] || fail "no manual page for $program"
    fi
  done
  # Without the vendor library the programs reach devices through the libftdi backend module.
  output=$(kesto-usb list 2>&1) || true
  echo "kesto-usb list: $output"
  [[ "$output" != *kesto-usb-libftdi.so* ]] || fail "the installed programs cannot load their libftdi backend"
  # Where udev, the desktop menus, the icon theme, software centres and bash-completion look.
  for file in /usr/lib/udev/rules.d/60-kesto-usb-update.rules /usr/share/applications/kesto-usb-update.desktop \
    /usr/share/icons/hicolor/48x48/apps/kesto-usb-update.png /usr/share/metainfo/$appstream_id.metainfo.xml \
    /usr/share/bash-completion/completions/kesto-usb /usr/share/bash-completion/completions/ft232r-image; do
    [ -f "$file" ] || fail "$file is not installed"
  done
  desktop-file-validate /usr/share/applications/kesto-usb-update.desktop || fail "installed desktop entry"
  grep -q 'ATTRS{idVendor}=="0403"' /usr/lib/udev/rules.d/60-kesto-usb-update.rules || fail "installed udev rule"

  echo "-- apt-get purge $package"
  apt_get purge "$package"
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$package is still $status"
  while read -r path; do
    if [ -e "$path" ] && ! grep -qxF "$path" "$scratch/existed"; then fail "left behind: $path"; fi
  done <"$scratch/paths"
fi

# ---- The .zip ---------------------------------------------------------------------------------------
echo "== check: $(basename "$zip") ($(stat -c %s "$zip") bytes)"
folder=$package-$version-win64
exes="KESTO_USB_Update_for_WIN8_1.exe kesto-usb.exe ft232r-image.exe"
expected="$folder/README.txt
$folder/LICENSE.txt"
for exe in $exes; do expected+=$'\n'"$folder/$exe"; done
same "files of the .zip" "$expected" "$(unzip -Z1 "$zip" | grep -v '/$')"

unzip -q "$zip" -d "$scratch/zip"
# The DLLs that come with every Windows; a program importing anything else would not start alone.
windows_dlls='^(kernel32|user32|gdi32|comctl32|comdlg32|advapi32|shell32|shlwapi|ole32|oleaut32|uxtheme|version|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+|setupapi|cfgmgr32|dwmapi|imm32|winmm|ws2_32|bcrypt|crypt32|rpcrt4|ntdll)\.dll$'
for exe in $exes; do
  file=$scratch/zip/$folder/$exe
  x86_64-w64-mingw32-objdump -f "$file" | grep 'file format pei-x86-64' >/dev/null || fail "$exe is not a 64-bit Windows program"
  imports=$(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
  echo "$exe imports: ${imports//$'\n'/ }"
  [ -n "$imports" ] || fail "$exe: no imports found"
  others=$(echo "$imports" | grep -Ev "$windows_dlls" || true)
  [ -z "$others" ] || fail "$exe imports DLLs that Windows does not have: ${others//$'\n'/ }"
  grep -q "$exe" "$scratch/zip/$folder/README.txt" || fail "README.txt does not name $exe"
done
grep -q 'D2XX' "$scratch/zip/$folder/README.txt" || fail "README.txt does not say where to get the D2XX driver"
grep -q $'\r$' "$scratch/zip/$folder/LICENSE.txt" || fail "LICENSE.txt has no Windows line ends"

if [ "$failures" -ne 0 ]; then
  echo "package checks: $failures failed" >&2
  exit 1
fi
echo "package checks: all passed"
