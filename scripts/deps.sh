#!/usr/bin/env bash
# Builds third-party libraries into the build tree, for one lane:
#   native:  JsonCpp as a static library (Debian ships only a shared one), so
#            that kalmet starts as cheaply as a C program;
#   windows: JsonCpp, GoogleTest/GoogleMock from /usr/src/googletest, the
#            stb headers from /usr/include/stb and the toml++ headers from
#            /usr/include/toml++, for the MinGW-w64 toolchain.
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

# ---- Debian source packages -------------------------------------------------
# Fetched with a private apt state kept in the build tree: deb-src entries
# derived from the machine's own package sources, so the machine's apt
# configuration is left as it is.
apt_dir=$deps/apt
apt_ready=
apt_opts=()
prepare_apt() {
  [[ -n "$apt_ready" ]] && return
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
  local n=0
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
  apt_ready=1
}

# The version of an installed (or else available) binary package.
package_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null ||
    apt-cache show "$1" | sed -n 's/^Version: //p' | head -1
}

# Unpacks the source of binary package $1 at version $2; prints its folder.
fetch_source() {
  prepare_apt >&2
  local dir=$apt_dir/src/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && apt-get -qq "${apt_opts[@]}" source "$1=$2" >/dev/null)
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

# ---- JsonCpp ----------------------------------------------------------------
jsoncpp_version=$(package_version libjsoncpp-dev)
jsoncpp_key="$jsoncpp_version $toolchain_sum"
if ! is_built jsoncpp "$jsoncpp_key"; then
  echo "deps ($lane): JsonCpp $jsoncpp_version"
  jsoncpp_src=$(fetch_source libjsoncpp-dev "$jsoncpp_version")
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

# ---- libdeflate (PNG compression; the native lane links Debian's own) ------
deflate_version=$(package_version libdeflate-dev)
deflate_key="$deflate_version $toolchain_sum"
if ! is_built libdeflate "$deflate_key"; then
  echo "deps (windows): libdeflate $deflate_version"
  deflate_src=$(fetch_source libdeflate-dev "$deflate_version")
  [[ -n "$deflate_src" ]] || { echo "deps: no libdeflate source" >&2; exit 1; }
  # A few C files with no configuration: compiled here rather than through
  # the package's own build, which knows nothing of our toolchain.
  rm -rf "$deps/build-libdeflate"
  mkdir -p "$deps/build-libdeflate" "$prefix/lib" "$prefix/include"
  (
    cd "$deps/build-libdeflate"
    for c in "$deflate_src"/lib/*.c "$deflate_src"/lib/*/*.c; do
      x86_64-w64-mingw32-gcc-posix -O2 -I"$deflate_src" -c "$c" \
        -o "$(basename "$(dirname "$c")")_$(basename "$c" .c).o"
    done
    x86_64-w64-mingw32-ar rcs "$prefix/lib/libdeflate.a" ./*.o
  )
  cp "$deflate_src/libdeflate.h" "$prefix/include/"
  mark_built libdeflate "$deflate_key"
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

# ---- toml++ (headers only) ------------------------------------------------
toml_version=$(dpkg-query -W -f='${Version}' libtomlplusplus-dev)
if ! is_built tomlplusplus "$toml_version"; then
  echo "deps (windows): toml++ $toml_version"
  rm -rf "$prefix/include/toml++"
  mkdir -p "$prefix/include"
  cp -r /usr/include/toml++ "$prefix/include/"
  mark_built tomlplusplus "$toml_version"
fi

echo "deps (windows): ready in $prefix"
