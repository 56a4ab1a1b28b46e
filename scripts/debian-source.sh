#!/usr/bin/env bash
# Unpacks a Debian source package, with Debian's patches applied, into a folder:
#   scripts/debian-source.sh SOURCE-PACKAGE VERSION DEST
# and prints the unpacked source folder. The package comes through apt with a sources list of its
# own (the machine's binary entries made deb-src, lists and cache inside DEST), so the system's
# apt state is untouched. An unpacked DEST is reused. Needs dpkg-dev.
set -euo pipefail
PACKAGE=$1
VERSION=$2
DEST=$3

APT="$DEST/apt"
SRC="$DEST/src"
if [[ ! -f $SRC/.unpacked ]]; then
  mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/parts"
  list="$APT/parts/halmiret-src.sources"
  : >"$list"
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb([ \n]|$)/ {
           sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$file" >>"$list"
  done
  {
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list 2>/dev/null || true
    for file in /etc/apt/sources.list.d/*.list; do
      [[ -f $file ]] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file"
    done
  } >"$APT/sources.list"
  apt_own=(-o "Dir::Etc::SourceList=$APT/sources.list" -o "Dir::Etc::SourceParts=$APT/parts"
    -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT/cache")
  rm -rf "$SRC"
  mkdir -p "$SRC"
  apt-get "${apt_own[@]}" update -qq >&2
  (cd "$SRC" && apt-get "${apt_own[@]}" source -qq "$PACKAGE=$VERSION" >&2)
  touch "$SRC/.unpacked"
fi
# The upstream version names the folder: an epoch and Debian's revision are not part of it.
upstream=${VERSION#*:}
upstream=${upstream%-*}
find "$SRC" -mindepth 1 -maxdepth 1 -type d -name "$PACKAGE-${upstream%%+*}*" | head -1
