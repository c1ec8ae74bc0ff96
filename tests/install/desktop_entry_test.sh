#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks, with the desktop's own
# tools and in a desktop of its own (temporary XDG folders, no desktop
# environment), that the entry is valid, that it is the handler of the
# tessaryn: scheme, and that its icon is there at every size.
#
# Usage: desktop_entry_test.sh CMAKE BUILD_DIR IDENTIFIER ICON_SIZES
set -euo pipefail
cmake=$1 build=$2 id=$3 sizes=$4

for tool in desktop-file-validate xdg-mime update-desktop-database; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)"; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

env -u DESTDIR "$cmake" --install "$build" --prefix "$prefix" >"$work/install.out" || { cat "$work/install.out"; exit 1; }

entry="$prefix/share/applications/$id.desktop"
[ -f "$entry" ] || { echo "no desktop entry at $entry"; exit 1; }
echo "--- $entry"; cat "$entry"
report="$(desktop-file-validate "$entry" 2>&1)" || { echo "desktop-file-validate: $report"; exit 1; }
[ -z "$report" ] || { echo "desktop-file-validate has remarks: $report"; exit 1; }

key() { sed -n "s/^$1=//p" "$entry"; }
fail=0
expect() {
  if [ "$2" != "$3" ]; then echo "$1: expected '$3', found '$2'"; fail=1; fi
}
expect Exec "$(key Exec)" "$prefix/bin/tessaryn %u"
expect MimeType "$(key MimeType)" "x-scheme-handler/tessaryn;"
expect Icon "$(key Icon)" "$id"
[ -x "$prefix/bin/tessaryn" ] || { echo "the program is not installed"; fail=1; }

# The icon at each hicolor size: a PNG of that size, named after the entry's Icon.
for size in $sizes; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  found="$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(24)
print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else "not a PNG")' "$png" 2>&1)" || true
  expect "$png" "$found" "${size}x${size}"
done

# xdg-mime as a session without a desktop environment runs it: the XDG
# folders only, and the prefix as the one system data folder.
mkdir -p "$work/data" "$work/config" "$work/config-dirs" "$work/home"
handler="$(env -i PATH="$PATH" HOME="$work/home" DISPLAY="${DISPLAY:-}" XDG_CURRENT_DESKTOP= \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config-dirs" \
  XDG_DATA_DIRS="$prefix/share" xdg-mime query default x-scheme-handler/tessaryn)"
expect "xdg-mime query default x-scheme-handler/tessaryn" "$handler" "$id.desktop"
exit "$fail"
