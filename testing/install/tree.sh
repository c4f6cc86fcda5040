# Shared by the install tests, sourced.
# tree_listing <root>: every entry under <root> in the form of
# installed-files.txt, sorted.
tree_listing() {
  (cd "$1" && find . -mindepth 1 -printf '%y %m %P %l\n') | while read -r type mode path target; do
    case "$type" in
      d) echo "d $mode $path" ;;
      l) echo "l 777 $path -> $target" ;;
      f) if [ -x "$1/$path" ]; then echo "x $mode $path"; else echo "f $mode $path"; fi ;;
      *) echo "? $mode $path" ;;
    esac
  done | LC_ALL=C sort -k3
}
# expected_listing: installed-files.txt without its comments, sorted alike.
expected_listing() {
  grep -v '^#' "$(dirname "${BASH_SOURCE[0]}")/installed-files.txt" | LC_ALL=C sort -k3
}
# icon_sizes_match <root of share/icons/hicolor>: each PNG is as large as its folder says.
icon_sizes_match() {
  local png size ok=0
  for png in "$1"/*x*/apps/*.png; do
    size="$(basename "$(dirname "$(dirname "$png")")")"
    [ "$(identify -format '%wx%h' "$png")" = "$size" ] || { echo "$png is not $size" >&2; ok=1; }
  done
  return $ok
}
