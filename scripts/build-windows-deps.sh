#!/usr/bin/env bash
# Builds, once per machine, what the 32-bit Windows build needs beyond the
# mingw-w64 toolchain: a static Qt 5 (Core, Network, Concurrent, Test), zlib,
# QuaZip and GoogleTest, all from Debian's source packages. The result lands in
# a cache prefix keyed by this recipe, so a changed recipe builds anew and an
# unchanged one is reused. Prints the prefix on its last line.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
# What decides the result: change any of it and the prefix is built anew.
qt_flags=(-xplatform win32-g++ -platform linux-g++ -release -static -opensource -confirm-license
  -no-gui -no-widgets -no-opengl -no-dbus -no-icu -qt-zlib -qt-pcre -no-sql-sqlite -no-ssl
  -nomake examples -nomake tests)
recipe="qtbase-opensource-src libquazip1-qt5-dev zlib1g-dev googletest posix-threads ${qt_flags[*]} v1"
recipe_hash=$( (echo "$recipe"; cat "$here/cmake/toolchain-i686-w64-mingw32.cmake") | sha256sum | cut -c1-12)
cache_root=${WINDOWS_DEPS_CACHE:-/var/cache/fwupdate-windows-deps}
prefix=$cache_root/$recipe_hash
jobs=$(nproc)

log() { echo "[windows-deps] $*" >&2; }

# Two checks on one machine build the same prefix: the second waits for the first.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9

install_packages() {
  local need=()
  for p in mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix cmake ninja-build dpkg-dev \
           python3 perl googletest; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    log "installing ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}

# A deb-src entry made from the first stanza (the main archive) of the machine's
# own source list, so that no host is named here. The security suite is left
# out: its newer sources are listed but not all are served.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/fwupdate-deb-src.sources
  [ -f "$list" ] && return 0
  local src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    awk 'BEGIN{RS=""; ORS="\n\n"} NR==1 { sub(/Types:[^\n]*/, "Types: deb-src"); print; exit }' "$src" >"$list"
  elif [ -f /etc/apt/sources.list ]; then
    grep -m1 -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${list%.sources}.list"
    rm -f "$list"; list=${list%.sources}.list
  else
    log "no Debian source list found"; return 1
  fi
  log "added $list"
  apt-get update -qq
}

if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

install_packages
ensure_deb_src

mkdir -p "$prefix"
# Sources and build trees stay beside the prefix until the whole recipe is
# done, so an interrupted run resumes where it stopped.
work=$prefix.work
mkdir -p "$work"

# Qt's mkspecs call i686-w64-mingw32-g++; the posix-thread variants are the
# ones with std::thread, so a folder of links puts them under the plain names.
cross=$prefix/cross-bin
mkdir -p "$cross"
for tool in gcc g++ c++ cpp; do
  ln -sf "/usr/bin/i686-w64-mingw32-$tool-posix" "$cross/i686-w64-mingw32-$tool"
done
for tool in ar ranlib strip windres objcopy nm ld as dlltool; do
  ln -sf "/usr/bin/i686-w64-mingw32-$tool" "$cross/i686-w64-mingw32-$tool"
done

cd "$work"
srcdir() { # the unpacked source folder whose name starts with one of the given prefixes
  local d
  for d in */; do
    for p in "$@"; do
      case "$d" in "$p"*) echo "${d%/}"; return 0 ;; esac
    done
  done
  return 1
}
if [ ! -f .fetched ]; then
  log "fetching sources"
  apt-get source -qq qtbase-opensource-src libquazip1-qt5-dev zlib1g-dev >fetch.log 2>&1 ||
    { cat fetch.log; exit 1; }
  touch .fetched
fi

# zlib: no win32 makefile in Debian's source; its C files make the library.
if [ ! -f .zlib-done ]; then
log "building zlib"
zdir=$(srcdir zlib-)
(
  cd "$zdir"
  objs=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
           inftrees trees uncompr zutil; do
    "$cross/i686-w64-mingw32-gcc" -O2 -c "$f.c" -o "$f.o"
    objs+=("$f.o")
  done
  i686-w64-mingw32-ar rcs libz.a "${objs[@]}"
  mkdir -p "$prefix/lib" "$prefix/include"
  cp libz.a "$prefix/lib/"
  cp zlib.h zconf.h "$prefix/include/"
)
touch .zlib-done
fi

if [ ! -f .qt-done ]; then
log "configuring Qt (takes a few minutes)"
qdir=$(srcdir qtbase-)
rm -rf qt-build
mkdir -p qt-build
(
  cd qt-build
  "../$qdir/configure" -prefix "$prefix/qt5" "${qt_flags[@]}" \
    -device-option CROSS_COMPILE="$cross/i686-w64-mingw32-" \
    >../qt-configure.log 2>&1 || { tail -n 40 ../qt-configure.log; exit 1; }
  log "building Qt"
  make -j"$jobs" >../qt-build.log 2>&1 || { tail -n 40 ../qt-build.log; exit 1; }
  make install >/dev/null 2>&1
)
touch .qt-done
fi

if [ ! -f .quazip-done ]; then
log "building QuaZip"
zipdir=$(srcdir quazip- libquazip)
rm -rf quazip-build
cmake -S "$zipdir" -B quazip-build -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DWINDOWS_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DQUAZIP_QT_MAJOR_VERSION=5 -DQUAZIP_FETCH_LIBS=OFF -DQUAZIP_BZIP2=OFF -DQUAZIP_ENABLE_TESTS=OFF \
  -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
  -DCMAKE_INSTALL_PREFIX="$prefix" >quazip-configure.log 2>&1 || { tail -n 40 quazip-configure.log; exit 1; }
cmake --build quazip-build -j"$jobs" >quazip-build.log 2>&1 || { tail -n 40 quazip-build.log; exit 1; }
cmake --install quazip-build >/dev/null
touch .quazip-done
fi

if [ ! -f .gtest-done ]; then
log "building GoogleTest"
rm -rf gtest-build
cmake -S /usr/src/googletest -B gtest-build -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DWINDOWS_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >gtest-configure.log 2>&1 ||
  { tail -n 40 gtest-configure.log; exit 1; }
cmake --build gtest-build -j"$jobs" >gtest-build.log 2>&1 || { tail -n 40 gtest-build.log; exit 1; }
cmake --install gtest-build >/dev/null
touch .gtest-done
fi

cd /
rm -rf "$work"
touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
