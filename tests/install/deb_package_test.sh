#!/usr/bin/env bash
# The Debian package, in two steps.
#
#   deb_package_test.sh build CPACK BUILD_DIR OUT_DIR IDENTIFIER
#     makes the package with CPack into OUT_DIR and checks what it holds: the
#     program, the desktop entry (valid, naming /usr/bin/tessaryn), the icons,
#     and runtime dependencies read from the program.
#   deb_package_test.sh install OUT_DIR IDENTIFIER
#     as root only (else skipped, exit 77): installs it with dpkg -i, checks
#     that xdg-mime finds its entry as the tessaryn: handler and the icon cache
#     lists its icon, then removes it again and checks that both are gone.
set -euo pipefail
skip=77

case "$1" in
build)
  cpack=$2 build=$3 out=$4 id=$5
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.out" 2>&1) || { cat "$out/cpack.out"; exit 1; }
  debs=("$out"/*.deb)
  [ -f "${debs[0]}" ] || { echo "cpack made no .deb"; cat "$out/cpack.out"; exit 1; }
  deb="${debs[0]}"
  echo "--- $deb"; dpkg-deb -I "$deb"
  fail=0
  depends="$(dpkg-deb -f "$deb" Depends)"
  for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libc6; do
    [[ ",$depends," =~ ,\ ?$lib[\ ,] ]] || { echo "Depends lacks $lib: $depends"; fail=1; }
  done
  contents="$(dpkg-deb -c "$deb")"
  for file in ./usr/bin/tessaryn "./usr/share/applications/$id.desktop" \
      "./usr/share/icons/hicolor/48x48/apps/$id.png" "./usr/share/icons/hicolor/512x512/apps/$id.png"; do
    grep -q " $file\$" <<<"$contents" || { echo "the package lacks $file"; fail=1; }
  done
  dpkg-deb -x "$deb" "$out/tree"
  entry="$out/tree/usr/share/applications/$id.desktop"
  report="$(desktop-file-validate "$entry" 2>&1)" || { echo "desktop-file-validate: $report"; fail=1; }
  grep -qx 'Exec=/usr/bin/tessaryn %u' "$entry" || { echo "the entry does not run /usr/bin/tessaryn:"; cat "$entry"; fail=1; }
  exit "$fail"
  ;;
install)
  out=$2 id=$3
  if [ "$(id -u)" -ne 0 ]; then echo "not root: the package is not installed here"; exit "$skip"; fi
  debs=("$out"/*.deb)
  deb="${debs[0]}"
  [ -f "$deb" ] || { echo "no package in $out"; exit 1; }
  name="$(dpkg-deb -f "$deb" Package)"
  # One run at a time on this machine; dpkg takes no second caller.
  exec 9>/tmp/tessaryn-deb-test.lock
  flock -w 300 9 || { echo "another run holds the package test's lock"; exit 1; }
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
    echo "$name is already installed on this machine: it is left alone"
    exit "$skip"
  fi
  work="$(mktemp -d)"
  installed=0
  cleanup() {
    [ "$installed" -eq 0 ] || dpkg --purge "$name" >/dev/null 2>&1 || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  mkdir -p "$work/data" "$work/config" "$work/home"
  # The system's desktop as a user without settings of their own sees it
  # (only the folder the package installs to, not /usr/local).
  handler() {
    env -i PATH="$PATH" HOME="$work/home" XDG_CURRENT_DESKTOP= XDG_DATA_HOME="$work/data" \
      XDG_CONFIG_HOME="$work/config" XDG_DATA_DIRS=/usr/share xdg-mime query default x-scheme-handler/tessaryn
  }
  cache=/usr/share/icons/hicolor/icon-theme.cache
  installed=1
  dpkg -i "$deb" || { echo "dpkg -i failed"; exit 1; }
  fail=0
  [ -x /usr/bin/tessaryn ] || { echo "/usr/bin/tessaryn is not there"; fail=1; }
  found="$(handler)"
  [ "$found" = "$id.desktop" ] || { echo "xdg-mime finds '$found' as the tessaryn: handler, not $id.desktop"; fail=1; }
  check_cache=0
  if command -v gtk-update-icon-cache >/dev/null && [ -f /usr/share/icons/hicolor/index.theme ]; then check_cache=1; fi
  if [ "$check_cache" -eq 1 ] && ! grep -qa "$id" "$cache"; then echo "the icon cache does not list $id"; fail=1; fi

  dpkg --purge "$name" || { echo "dpkg --purge failed"; exit 1; }
  installed=0
  [ ! -e /usr/bin/tessaryn ] || { echo "/usr/bin/tessaryn is still there"; fail=1; }
  found="$(handler)"
  [ "$found" != "$id.desktop" ] || { echo "xdg-mime still finds $id.desktop after removal"; fail=1; }
  if [ "$check_cache" -eq 1 ] && grep -qa "$id" "$cache"; then echo "the icon cache still lists $id"; fail=1; fi
  exit "$fail"
  ;;
*)
  echo "usage: $0 build CPACK BUILD_DIR OUT_DIR IDENTIFIER | install OUT_DIR IDENTIFIER"
  exit 2
  ;;
esac
