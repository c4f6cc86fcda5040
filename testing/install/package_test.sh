#!/usr/bin/env bash
# The Debian package, made by CPack from the built tree as `make package`
# makes it, then taken apart: its name and fields, its Depends against
# dpkg-shlibdeps on its own binaries, its files and their owners, no
# maintainer scripts (removing it leaves every user's profile and library
# alone), the desktop entry and the metadata under their validators, and
# lintian without an error.
# Usage: package_test.sh <build dir>
set -uo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../support/system_test.sh" package-test
source "$here/tree.sh"

# Under the strictest umask: the package's folders must not follow it.
(umask 077 && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1
check "cpack makes the package" test $? = 0
deb="$work/out/vorel-desktop_0.1.0~preview.1_amd64.deb"
if [ ! -f "$deb" ]; then
  cat "$work/cpack.log" >&2
  ls "$work/out" >&2
  echo "no $deb" >&2
  exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
check "Package" test "$(field Package)" = vorel-desktop
check "Version" test "$(field Version)" = 0.1.0~preview.1
check "Architecture" test "$(field Architecture)" = amd64
check "Section" test "$(field Section)" = sound
check "a Maintainer with an address" bash -c "[[ '$(field Maintainer)' =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]]"

dpkg-deb -x "$deb" "$work/root"
check "everything is under /usr" test "$(ls -A "$work/root")" = usr
check "the package holds the program, its entry, icons and documents, and nothing else" \
  diff <(expected_listing) <(tree_listing "$work/root/usr")
check "every file belongs to root" \
  bash -c "dpkg-deb -c '$deb' | awk '{print \$2}' | sort -u | grep -qx root/root"
check "every icon is as large as its folder" icon_sizes_match "$work/root/usr/share/icons/hicolor"

# Depends is what the binaries really need, as dpkg-shlibdeps reads them.
depends="$(field Depends)"
mkdir -p "$work/shlibs/debian" && touch "$work/shlibs/debian/control"
needed="$(cd "$work/shlibs" && dpkg-shlibdeps -O -e"$work/root/usr/lib/vorel/vorel" \
  -e"$work/root/usr/lib/vorel/vorel-window" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')"
check "Depends ($depends) is dpkg-shlibdeps' answer ($needed)" test -n "$needed" -a "$depends" = "$needed"
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0; do
  check "Depends names $lib" bash -c "tr ',' '\n' <<<'$depends' | grep -q '^ *$lib '"
done
# The hardware probe runs vulkaninfo at every window start: the package that
# holds it where the probe looks for it is recommended.
check "Recommends ($(field Recommends)) is vulkan-tools" test "$(field Recommends)" = vulkan-tools
check "vulkan-tools holds /usr/bin/vulkaninfo" bash -c "dpkg-query -S /usr/bin/vulkaninfo | grep -qx 'vulkan-tools: /usr/bin/vulkaninfo'"

dpkg-deb -e "$deb" "$work/control"
check "no maintainer scripts, only control and md5sums" \
  test "$(ls "$work/control" | tr '\n' ' ')" = "control md5sums "

check "desktop-file-validate" \
  desktop-file-validate "$work/root/usr/share/applications/com.taqentaqen.vorel.desktop"
check "appstreamcli validate" \
  appstreamcli validate --no-net "$work/root/usr/share/metainfo/com.taqentaqen.vorel.metainfo.xml"
check "the metadata launches the entry" \
  grep -qF '<launchable type="desktop-id">com.taqentaqen.vorel.desktop</launchable>' \
  "$work/root/usr/share/metainfo/com.taqentaqen.vorel.metainfo.xml"
check "the metadata's release is the package's" \
  grep -qF '<release version="0.1.0-preview.1"' \
  "$work/root/usr/share/metainfo/com.taqentaqen.vorel.metainfo.xml"

lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
lintian_rc=$?
cat "$work/lintian.log"
check "lintian reports no error" bash -c "[ $lintian_rc = 0 ] && ! grep -q '^E: ' '$work/lintian.log'"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
