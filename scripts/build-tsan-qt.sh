#!/usr/bin/env bash
# Builds, once per machine, Debian's qtbase of the version the system's Qt packages have, with
# ThreadSanitizer, and prints the folder it is installed in. The system's Qt is not built with
# ThreadSanitizer, so a race whose one side runs inside Qt (its event queue, QMutex, QThread::wait,
# implicit sharing) cannot be seen through it; the window's tests run against this one instead.
#   scripts/build-tsan-qt.sh          (prints the install prefix on its last line)
# Only what the window links is built: Core, Gui, Widgets, Network, DBus, Test, the offscreen and
# xcb platform plugins, and Qt's own moc, uic, rcc and D-Bus tools; no examples, tests or OpenGL.
# It is built without GLib: Qt then runs its own event dispatcher, which is instrumented, where
# GLib's main loop would hand Qt's wake-ups across threads in code ThreadSanitizer cannot see.
# QT_TSAN_CACHE sets where it is kept (default /var/cache/halmiret-qt-tsan/<version>);
# QT_TSAN_JOBS the build's parallelism (default 6). The build takes about 60 minutes of processor
# time (40 minutes on 6 cores of a busy machine, some 35 on 2) and keeps about 350 MB.
set -euo pipefail
CLANG_VERSION=${CLANG_VERSION:-14}
JOBS=${QT_TSAN_JOBS:-6}
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi

# What qtbase's configure needs to build the xcb plugin and the libraries the system's Qt has,
# and dpkg-dev for unpacking the source package with Debian's patches.
PACKAGES=(
  dpkg-dev
  libxcb1-dev libx11-xcb-dev libxcb-icccm4-dev libxcb-image0-dev libxcb-keysyms1-dev
  libxcb-randr0-dev libxcb-render-util0-dev libxcb-render0-dev libxcb-shape0-dev libxcb-shm0-dev
  libxcb-sync-dev libxcb-xfixes0-dev libxcb-xinerama0-dev libxcb-xkb-dev libxcb-xinput-dev
  libxcb-util-dev libxkbcommon-dev libxkbcommon-x11-dev libxrender-dev libxi-dev libx11-dev
  libfontconfig1-dev libfreetype-dev libharfbuzz-dev libpng-dev libjpeg-dev zlib1g-dev
  libdbus-1-dev libicu-dev libpcre2-dev libdouble-conversion-dev libmd4c-dev libssl-dev
)
"$(dirname "${BASH_SOURCE[0]}")/install-deps.sh" "${PACKAGES[@]}" >&2

VERSION=$(dpkg-query -W -f='${Version}' libqt5core5a)
CACHE=${QT_TSAN_CACHE:-/var/cache/halmiret-qt-tsan/$VERSION}
PREFIX="$CACHE/qt"
if [[ -f $PREFIX/.built ]]; then
  echo "$PREFIX"
  exit 0
fi
$SUDO mkdir -p "$CACHE"
$SUDO chown "$(id -u):$(id -g)" "$CACHE"

# The source package comes through apt with a sources list of our own: the machine's binary
# entries made deb-src, with lists and cache in our folder, so the system's apt state is untouched.
APT="$CACHE/apt"
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/parts"
list="$APT/parts/halmiret-qt-src.sources"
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

SRC="$CACHE/src"
if [[ ! -f $SRC/.unpacked ]]; then
  rm -rf "$SRC"
  mkdir -p "$SRC"
  apt-get "${apt_own[@]}" update -qq >&2
  (cd "$SRC" && apt-get "${apt_own[@]}" source -qq "qtbase-opensource-src=$VERSION" >&2)
  touch "$SRC/.unpacked"
fi
qtbase=$(find "$SRC" -mindepth 1 -maxdepth 1 -type d -name 'qtbase-opensource-src-*' | head -1)

BUILD="$CACHE/build"
start=$(date +%s)
mkdir -p "$BUILD"
cd "$BUILD"
if [[ ! -f Makefile ]]; then
  # clang, as the project's sanitizer builds: one ThreadSanitizer runtime for Qt and the tests.
  nice "$qtbase/configure" -prefix "$PREFIX" -opensource -confirm-license \
    -platform linux-clang QMAKE_CC="clang-$CLANG_VERSION" QMAKE_CXX="clang++-$CLANG_VERSION" \
    QMAKE_LINK="clang++-$CLANG_VERSION" QMAKE_LINK_SHLIB="clang++-$CLANG_VERSION" \
    -release -force-debug-info -sanitize thread -no-pch -no-ltcg \
    -nomake examples -nomake tests -no-opengl -no-glib -no-sql-sqlite -no-sql-odbc \
    -no-sql-psql -no-sql-mysql -no-cups -no-gtk -no-directfb -no-eglfs -no-linuxfb -no-kms \
    -no-gbm -no-libinput -no-evdev -no-tslib -no-mtdev \
    -xcb -xcb-xlib -dbus-linked -openssl-runtime -icu -fontconfig -system-freetype \
    -system-harfbuzz -system-pcre -system-zlib -system-libpng -system-libjpeg >&2
fi
nice make -j "$JOBS" >&2
nice make install >&2
touch "$PREFIX/.built"
# The installed Qt is all that is used; the build and source folders would treble the cache.
cd /
rm -rf "$BUILD" "$SRC"
echo "build-tsan-qt.sh: built in $(($(date +%s) - start)) s; $(du -sh "$CACHE" | cut -f1) in $CACHE" >&2
echo "$PREFIX"
