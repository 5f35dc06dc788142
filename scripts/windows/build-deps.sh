#!/usr/bin/env bash
# Builds the Windows x86-64 dependencies into build/windows-deps/prefix, all from Debian:
# SQLite (the amalgamation in the sqlitecpp source package) and SQLiteCpp as static libraries,
# GoogleTest from libgtest-dev's sources, and the header-only nlohmann-json, CLI11 and fmt with
# their CMake package files. Skips what is already there.
# Usage: scripts/windows/build-deps.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

deps=$repo/build/windows-deps
prefix=$deps/prefix
toolchain=$repo/cmake/toolchains/mingw-w64-x86_64.cmake
jobs=${KIV_JOBS:-$(nproc)}
stamp=$prefix/.complete

[[ -f "$stamp" ]] && exit 0

scripts/windows/fetch-sources.sh
src=$(ls -d "$deps"/src/sqlitecpp-*/ | head -n1)
src=${src%/}
mkdir -p "$prefix/include" "$prefix/lib" "$prefix/share/cmake" "$prefix/lib/cmake/fmt"

echo "windows deps: header-only libraries"
rm -rf "$prefix/include/nlohmann" "$prefix/include/CLI" "$prefix/include/fmt"
cp -r /usr/include/nlohmann /usr/include/CLI /usr/include/fmt "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$prefix/share/cmake/"
cp cmake/windows/fmt-config.cmake "$prefix/lib/cmake/fmt/fmt-config.cmake"

echo "windows deps: SQLite amalgamation"
obj=$deps/obj
mkdir -p "$obj"
x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA \
  -c "$src/sqlite3/sqlite3.c" -o "$obj/sqlite3.o"
rm -f "$prefix/lib/libsqlite3.a"
x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$obj/sqlite3.o"
cp "$src/sqlite3/sqlite3.h" "$prefix/include/"
[[ -f "$src/sqlite3/sqlite3ext.h" ]] && cp "$src/sqlite3/sqlite3ext.h" "$prefix/include/"

cmake_build() {  # name source-dir [cmake args...]
  local name=$1 source=$2
  shift 2
  echo "windows deps: $name"
  cmake -S "$source" -B "$deps/build-$name" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DKIV_WINDOWS_DEPS_PREFIX="$prefix" -Wno-dev "$@" >"$deps/build-$name.log"
  cmake --build "$deps/build-$name" -j "$jobs" >>"$deps/build-$name.log"
  cmake --install "$deps/build-$name" >>"$deps/build-$name.log"
}

cmake_build sqlitecpp "$src" \
  -DSQLITECPP_INTERNAL_SQLITE=OFF -DSQLITECPP_RUN_CPPLINT=OFF -DSQLITECPP_RUN_CPPCHECK=OFF \
  -DSQLITECPP_BUILD_TESTS=OFF -DSQLITECPP_BUILD_EXAMPLES=OFF
cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON

touch "$stamp"
echo "windows deps ready in $prefix"
