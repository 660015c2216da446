#!/usr/bin/env bash
# Installs the Windows x64 cross toolchain and Wine from Debian, and builds
# UVO's Windows dependencies from Debian's source packages: OpenSSL, ICU,
# libmcrypt, Lua 5.4 (compiled as C++, as the stand-in uses it), c-ares,
# GoogleTest and Google Benchmark (for bench/), each as static libraries
# with the mingw-w64 -posix compilers.
# zlib comes built from libz-mingw-w64-dev.
#
# The result lands in a cache folder outside the source tree, keyed by the
# source versions and this recipe's revision:
#   ${UVO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/uvo-windows-deps}/<key>
# and a second run with the same sources does nothing. The script prints that
# prefix as its last line (cmake's -DUVO_WINDOWS_DEPS=). It fetches nothing
# but Debian packages and Debian source packages through apt.
#   UVO_WINDOWS_DEPS_JOBS   parallel jobs (default: nproc)
#   --print-prefix          print the prefix of a finished build and exit (fails if none)
set -euo pipefail

recipe=3   # raise when a build recipe below changes, so that the key changes
sources=(openssl icu libmcrypt lua5.4 c-ares googletest benchmark)
jobs=${UVO_WINDOWS_DEPS_JOBS:-$(nproc)}
cache_root=${UVO_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/uvo-windows-deps}
here=$(cd "$(dirname "$0")/.." && pwd)
triple=x86_64-w64-mingw32
export DEBIAN_FRONTEND=noninteractive

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
log() { echo "windows-deps: $*" >&2; }

# --- the toolchain and Wine ---------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 libz-mingw-w64-dev dpkg-dev autotools-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
updated=no
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  $SUDO apt-get update -qq
  updated=yes
  $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- deb-src entries beside the machine's Debian deb entries --------------------
# deb822 files: a stanza whose Types has deb but not deb-src gets deb-src added.
# One-line files: a "deb URI ..." line without its "deb-src" twin gets one.
added_src=no
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -q 'debian' "$f" || continue
  if grep -Eq '^Types:([[:space:]]+[^[:space:]]+)*[[:space:]]+deb([[:space:]]|$)' "$f" &&
     grep -E '^Types:' "$f" | grep -vq 'deb-src'; then
    $SUDO sed -i -E '/^Types:/{/deb-src/!s/^Types:(.*[[:space:]])deb([[:space:]]|$)/Types:\1deb deb-src\2/}' "$f"
    added_src=yes
  fi
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  while IFS= read -r line; do
    twin="deb-src${line#deb}"
    grep -qxF "$twin" "$f" || { echo "$twin" | $SUDO tee -a "$f" >/dev/null; added_src=yes; }
  done < <(grep -E '^deb[[:space:]]+[^#]*debian' "$f" || true)
done
if [ "$added_src" = yes ] || ! apt-cache showsrc openssl >/dev/null 2>&1 ||
   [ -z "$(apt-cache showsrc openssl 2>/dev/null)" ]; then
  [ "$updated" = yes ] && [ "$added_src" = no ] || { log "apt-get update (deb-src)"; $SUDO apt-get update -qq; }
fi

# --- the cache key: the source versions apt would fetch --------------------------
versions=()
for s in "${sources[@]}"; do
  dsc=$(apt-get source --print-uris -qq "$s" 2>/dev/null | awk '{print $2}' | grep '\.dsc$' | head -n1)
  [ -n "$dsc" ] || { log "no source package for $s (deb-src missing?)"; exit 1; }
  versions+=("${dsc%.dsc}")
done
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
gcc_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
key=$(printf '%s\n' "recipe $recipe" "${versions[@]}" "zlib $zlib_version" "gcc $gcc_version" | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
if [ "${1:-}" = --print-prefix ]; then
  log "no finished build for key $key"
  exit 1
fi

log "building into $prefix (${versions[*]}), $jobs jobs"
# The work folder stays until everything is built: a run that was stopped
# goes on from the first step not finished.
work=$cache_root/$key.work
mkdir -p "$work/src" "$prefix/lib" "$prefix/include"
printf '%s\n' "recipe $recipe" "${versions[@]}" "zlib $zlib_version" "gcc $gcc_version" >"$prefix/versions.txt"
start_all=$(date +%s)

# step NAME FUNCTION: runs the function (errors stop it) with its output in
# the work folder's NAME.log, unless an earlier run finished it.
step() {
  local name=$1 t rc
  [ -f "$work/$name.done" ] && return 0
  t=$(date +%s)
  set +e
  (set -e; "$2") >"$work/$name.log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    tail -n 40 "$work/$name.log" >&2
    log "$name failed (log: $work/$name.log)"
    exit 1
  fi
  log "$name: $(( $(date +%s) - t )) s"
  echo "$name $(( $(date +%s) - t ))" >>"$prefix/build-seconds.txt"
  touch "$work/$name.done"
}
srcdir() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1; }

CC=$triple-gcc-posix
CXX=$triple-g++-posix
AR=$triple-gcc-ar-posix
RANLIB=$triple-gcc-ranlib-posix
toolchain=$here/cmake/mingw-w64-x86_64.cmake

download() {
  cd "$work/src"
  rm -rf ./*
  apt-get source -qq "${sources[@]}"
}

# OpenSSL: the libraries and headers only (no programs, tests or docs).
# no-module builds the legacy provider (DES, Blowfish, CAST5, RC4 for the
# cipher commands) into libcrypto, as a static library must have it.
openssl() {
  cd "$(srcdir openssl)"
  CC=gcc-posix ./Configure mingw64 no-shared no-module no-tests --cross-compile-prefix=$triple- \
    --prefix="$prefix" --libdir=lib
  make -j "$jobs" build_libs
  make install_dev
}

# ICU: a native build of the common libraries and of the four tools the
# cross build runs on its data (at -O1: they run once), then the cross build
# of the libraries with the data compiled in.
icu() {
  local source
  source=$(srcdir icu)/source
  rm -rf "$work/icu-native" "$work/icu-cross"
  mkdir -p "$work/icu-native" "$work/icu-cross"
  cd "$work/icu-native"
  CC=gcc CXX=g++ CFLAGS=-O1 CXXFLAGS=-O1 "$source/configure" --disable-tests --disable-samples \
    --disable-extras --disable-icuio --disable-layoutex
  make -j "$jobs" all-local lib bin
  make -j "$jobs" -C stubdata
  make -j "$jobs" -C common
  make -j "$jobs" -C i18n
  make -j "$jobs" -C tools/toolutil
  for tool in icupkg pkgdata genccode gencmn; do make -j "$jobs" -C tools/$tool; done
  cd "$work/icu-cross"
  "$source/configure" --host=$triple --with-cross-build="$work/icu-native" \
    --enable-static --disable-shared --disable-tests --disable-samples --disable-extras \
    --disable-tools --disable-icuio --disable-layoutex --disable-dyload \
    --with-data-packaging=static --prefix="$prefix" \
    CC=$CC CXX=$CXX AR=$AR RANLIB=$RANLIB CFLAGS=-O2 CXXFLAGS=-O2 CPPFLAGS=-DU_STATIC_IMPLEMENTATION
  make -j "$jobs"
  make install
  # The data library: ICU's prebuilt data (source/data/in) as one object,
  # written by the native genccode as pkgdata's static packaging does (the
  # cross build without tools leaves only the stub).
  local major data
  major=$(sed -n 's/^#define U_ICU_VERSION_MAJOR_NUM \([0-9]*\).*/\1/p' "$source/common/unicode/uvernum.h")
  data=$work/icu-data
  rm -rf "$data"
  mkdir -p "$data"
  LD_LIBRARY_PATH="$work/icu-native/lib" "$work/icu-native/bin/genccode" -a gcc-mingw64 -e "icudt$major" \
    -d "$data" "$source/data/in/icudt${major}l.dat"
  $CC -c "$data/icudt${major}l_dat.S" -o "$data/icudt.o"
  rm -f "$prefix/lib/libsicudt.a"
  $AR rcs "$prefix/lib/libsicudt.a" "$data/icudt.o"
}

# libmcrypt: Debian's patches are applied by apt-get source; its configure
# predates mingw-w64, so it gets current config.sub/config.guess and the
# answers to the function checks it cannot run (else every cipher fails with
# "Neither memmove nor bcopy exists").
libmcrypt() {
  cd "$(srcdir libmcrypt)"
  cp /usr/share/misc/config.sub /usr/share/misc/config.guess .
  ./configure --host=$triple --enable-static --disable-shared --prefix="$prefix" \
    CC=$CC AR=$AR RANLIB=$RANLIB CFLAGS=-O2 ac_cv_func_memmove=yes ac_cv_func_memset=yes ac_cv_func_bcopy=no \
    ac_cv_func_bzero=no ac_cv_func_memcmp_working=yes ac_cv_func_malloc_0_nonnull=yes \
    ac_cv_func_realloc_0_nonnull=yes
  make -j "$jobs" -C modules
  make -j "$jobs" -C lib
  make -C lib install
  make -C include install
}

# Lua 5.4 compiled as C++ (its errors unwind C++ frames) with C names, as
# Debian's liblua5.4-c++ is (Debian's luaconf.h gives LUA_API extern "C");
# the interpreter and compiler are left out.
lua() {
  cd "$(srcdir lua5.4)/src"
  local objs=() c
  for c in *.c; do
    case $c in lua.c|luac.c|onelua.c) continue ;; esac
    $CXX -x c++ -O2 -DLUA_COMPAT_5_3 -c "$c" -o "${c%.c}.o"
    objs+=("${c%.c}.o")
  done
  rm -f "$prefix/lib/liblua5.4-c++.a"
  $AR rcs "$prefix/lib/liblua5.4-c++.a" "${objs[@]}"
  mkdir -p "$prefix/include/lua5.4"
  cp lua.h luaconf.h lualib.h lauxlib.h lua.hpp "$prefix/include/lua5.4/"
}

# c-ares: the library only. 1.18.1's inet_net_pton.c uses INADDRSZ, which
# only a POSIX arpa/nameser.h defines (the Windows build misses it).
c_ares() {
  rm -rf "$work/c-ares-build"
  cmake -S "$(srcdir c-ares)" -B "$work/c-ares-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_C_FLAGS=-DINADDRSZ=4 -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON
  cmake --build "$work/c-ares-build" -j "$jobs"
  cmake --install "$work/c-ares-build"
}

# GoogleTest and GoogleMock.
googletest() {
  rm -rf "$work/googletest-build"
  cmake -S "$(srcdir googletest)" -B "$work/googletest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -DBUILD_SHARED_LIBS=OFF
  cmake --build "$work/googletest-build" -j "$jobs"
  cmake --install "$work/googletest-build"
}

# Google Benchmark: the library only. Its version comes from git, which a
# source package has not: it is given, as Debian's build gives it.
benchmark() {
  local source
  source=$(srcdir benchmark)
  rm -rf "$work/benchmark-build"
  cmake -S "$source" -B "$work/benchmark-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DGIT_VERSION="${source##*/benchmark-}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_INSTALL_DOCS=OFF \
    -DBUILD_SHARED_LIBS=OFF
  cmake --build "$work/benchmark-build" -j "$jobs"
  cmake --install "$work/benchmark-build"
}

step download download
step openssl openssl
step icu icu
step libmcrypt libmcrypt
step lua lua
step c-ares c_ares
step googletest googletest
step benchmark benchmark

log "all built in $(( $(date +%s) - start_all )) s"
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
