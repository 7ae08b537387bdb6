#!/usr/bin/env bash
# Builds the third-party libraries of the Windows lane into the build tree:
# JsonCpp from Debian's source package (the version the native lane links),
# GoogleTest/GoogleMock from /usr/src/googletest, the stb headers from
# /usr/include/stb. A second run finds them built and does nothing.
#
# Usage: scripts/windows-deps.sh [DEPS_DIR]   (default build/windows-deps)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=${1:-$root/build/windows-deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=${KALMET_JOBS:-2}

# A component is rebuilt when its source version or the toolchain changes.
toolchain_sum=$(sha256sum "$toolchain" | cut -c1-16)
is_built() { [[ -f "$prefix/.built-$1" && "$(cat "$prefix/.built-$1")" == "$2" ]]; }
mark_built() { mkdir -p "$prefix" && echo "$2" >"$prefix/.built-$1"; }

cmake_build() {  # name source_dir cmake-args...
  local name=$1 src=$2
  shift 2
  rm -rf "$deps/build-$name"
  cmake -S "$src" -B "$deps/build-$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DKALMET_WINDOWS_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$deps/build-$name.log"
  cmake --build "$deps/build-$name" -j"$jobs" >>"$deps/build-$name.log"
  cmake --install "$deps/build-$name" >>"$deps/build-$name.log"
}

# ---- JsonCpp --------------------------------------------------------------
# The source package is fetched with a private apt state kept in the build
# tree: deb-src entries derived from the machine's own package sources, so the
# machine's apt configuration is left as it is.
jsoncpp_version=$(dpkg-query -W -f='${Version}' libjsoncpp-dev 2>/dev/null ||
  apt-cache show libjsoncpp-dev | sed -n 's/^Version: //p' | head -1)
jsoncpp_key="$jsoncpp_version $toolchain_sum"
if ! is_built jsoncpp "$jsoncpp_key"; then
  echo "windows-deps: JsonCpp $jsoncpp_version"
  apt_dir=$deps/apt
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
    "$apt_dir/cache/archives/partial" "$apt_dir/src"
  : >"$apt_dir/sources.list"
  # One-line format: "deb [options] URI suite components" -> "deb-src ...".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list"
  done
  # deb822 format: every enabled stanza offering "deb" offers "deb-src" too.
  n=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    n=$((n + 1))
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         {
           if ($0 ~ /(^|\n)[Ee]nabled:[[:space:]]*no/) next
           if ($0 !~ /(^|\n)Types:[^\n]*deb([[:space:]]|$)/) next
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src")
           sub(/^\n/, "")
           print
         }' "$f" >"$apt_dir/sources.list.d/src$n.sources"
  done
  apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
            -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
            -o "Dir::State::Lists=$apt_dir/lists"
            -o "Dir::Cache=$apt_dir/cache"
            -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
            -o "APT::Sandbox::User=$(id -un)")
  apt-get -qq "${apt_opts[@]}" update
  (cd "$apt_dir/src" && apt-get -qq "${apt_opts[@]}" source "libjsoncpp-dev=$jsoncpp_version" >/dev/null)
  jsoncpp_src=$(find "$apt_dir/src" -mindepth 1 -maxdepth 1 -type d -name 'libjsoncpp-*' | head -1)
  [[ -n "$jsoncpp_src" ]] || { echo "windows-deps: no JsonCpp source" >&2; exit 1; }
  cmake_build jsoncpp "$jsoncpp_src" \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DJSONCPP_WITH_CMAKE_PACKAGE=ON
  mark_built jsoncpp "$jsoncpp_key"
fi

# ---- GoogleTest / GoogleMock ----------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_key="$gtest_version $toolchain_sum"
if ! is_built googletest "$gtest_key"; then
  echo "windows-deps: GoogleTest $gtest_version"
  cmake_build googletest /usr/src/googletest \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF \
    -Dgmock_build_tests=OFF
  mark_built googletest "$gtest_key"
fi

# ---- stb (headers only) ---------------------------------------------------
stb_version=$(dpkg-query -W -f='${Version}' libstb-dev)
if ! is_built stb "$stb_version"; then
  echo "windows-deps: stb $stb_version"
  rm -rf "$prefix/include/stb"
  mkdir -p "$prefix/include/stb"
  cp /usr/include/stb/*.h "$prefix/include/stb/"
  mark_built stb "$stb_version"
fi

echo "windows-deps: ready in $prefix"
