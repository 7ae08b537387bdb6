#!/usr/bin/env bash
# Builds third-party libraries into the build tree, for one lane:
#   native:  JsonCpp as a static library (Debian ships only a shared one), so
#            that kalmet starts as cheaply as a C program;
#   windows: JsonCpp, GoogleTest/GoogleMock from /usr/src/googletest and the
#            stb headers from /usr/include/stb, for the MinGW-w64 toolchain.
# JsonCpp comes from Debian's source package, the version the native lane's
# headers are. A second run finds everything built and does nothing.
#
# Usage: scripts/deps.sh native|windows [DEPS_DIR]
#        (default build/native-deps or build/windows-deps)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
lane=${1:-}
if [[ "$lane" != native && "$lane" != windows ]]; then
  echo "usage: scripts/deps.sh native|windows [DEPS_DIR]" >&2
  exit 2
fi
deps=${2:-$root/build/$lane-deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)
prefix=$deps/prefix
jobs=${KALMET_JOBS:-2}

# A component is rebuilt when its source version or the toolchain changes.
toolchain_args=()
if [[ $lane == windows ]]; then
  toolchain=$root/cmake/mingw-w64-x86_64.cmake
  toolchain_sum=$(sha256sum "$toolchain" | cut -c1-16)
  toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain"
                  -DKALMET_WINDOWS_DEPS_PREFIX="$prefix")
else
  toolchain_sum=$(g++ --version | head -1 | sha256sum | cut -c1-16)
fi
is_built() { [[ -f "$prefix/.built-$1" && "$(cat "$prefix/.built-$1")" == "$2" ]]; }
mark_built() { mkdir -p "$prefix" && echo "$2" >"$prefix/.built-$1"; }

cmake_build() {  # name source_dir cmake-args...
  local name=$1 src=$2
  shift 2
  rm -rf "$deps/build-$name"
  cmake -S "$src" -B "$deps/build-$name" -G Ninja \
    "${toolchain_args[@]}" \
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
  echo "deps ($lane): JsonCpp $jsoncpp_version"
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
  [[ -n "$jsoncpp_src" ]] || { echo "deps: no JsonCpp source" >&2; exit 1; }
  cmake_build jsoncpp "$jsoncpp_src" \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF -DJSONCPP_WITH_CMAKE_PACKAGE=ON \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  mark_built jsoncpp "$jsoncpp_key"
fi

if [[ $lane == native ]]; then
  echo "deps (native): ready in $prefix"
  exit 0
fi

# ---- GoogleTest / GoogleMock ----------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_key="$gtest_version $toolchain_sum"
if ! is_built googletest "$gtest_key"; then
  echo "deps (windows): GoogleTest $gtest_version"
  cmake_build googletest /usr/src/googletest \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF \
    -Dgmock_build_tests=OFF
  mark_built googletest "$gtest_key"
fi

# ---- stb (headers only) ---------------------------------------------------
stb_version=$(dpkg-query -W -f='${Version}' libstb-dev)
if ! is_built stb "$stb_version"; then
  echo "deps (windows): stb $stb_version"
  rm -rf "$prefix/include/stb"
  mkdir -p "$prefix/include/stb"
  cp /usr/include/stb/*.h "$prefix/include/stb/"
  mark_built stb "$stb_version"
fi

echo "deps (windows): ready in $prefix"
