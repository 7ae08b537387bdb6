#!/usr/bin/env bash
# Builds the Windows programs in release form (stripped), signs them, and makes
# the 64-bit installer kalmet-setup-<version>.exe with NSIS (packaging/), then
# signs the installer too.
#
# Usage: scripts/package.sh [--version V] [--build-dir DIR] [--from DIR]
#                           [--out DIR]
#   --version V    the version to build and to install (default: the
#                  project's, from CMakeLists.txt)
#   --build-dir D  the release build folder (default build/package)
#   --from DIR     package the kalmet.exe and kalmet-updater.exe found in DIR
#                  instead of building; the version is the one both report
#                  (their version resources): a --version that differs is
#                  refused
#   --out DIR      where the installer goes (default: the build folder)
#
# Signing: KALMET_SIGN_CERT (PEM certificate, optionally followed by its chain)
# and KALMET_SIGN_KEY (PEM private key) name the files to sign with;
# KALMET_SIGN_PASS is the key's passphrase when it has one, and
# KALMET_SIGN_TIMESTAMP_URL a timestamping server to countersign with (without
# one the signatures carry no time, and Windows may refuse them once the
# certificate has expired: a loud warning says so). Without KALMET_SIGN_CERT
# and KALMET_SIGN_KEY the installer is built unsigned, with a warning: the
# update service refuses such an installer.
#
# KALMET_URL (default https://kalmet.example/tools) is the address shown in
# the installed programs' list.
#
# KALMET_JOBS sets the build's parallel jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

die() {
  echo "package: $*" >&2
  exit 1
}

version=
build_dir=$root/build/package
from=
out=
while (($#)); do
  case $1 in
    --version) version=${2:?}; shift 2 ;;
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --from) from=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done

# The version a program's version resource reports, or nothing.
program_version() {
  python3 "$root/scripts/pe_version.py" "$1" 2>/dev/null |
    sed -n 's/^ProductVersion=//p'
}
if [[ -n $from ]]; then
  # Programs labelled with another version than theirs would make the
  # downgrade guard refuse every real version below the label.
  staged=
  for exe in "$from/kalmet.exe" "$from/kalmet-updater.exe"; do
    [[ -f $exe ]] || die "no $exe"
    v=$(program_version "$exe")
    [[ -n $v ]] || die "$exe has no version resource: cannot tell its version"
    [[ -z $staged || $v == "$staged" ]] ||
      die "the programs in $from report different versions ($staged, $v)"
    staged=$v
  done
  [[ -z $version || $version == "$staged" ]] ||
    die "--version $version, but the programs in $from are $staged"
  version=$staged
fi
if [[ -z $version ]]; then
  version=$(sed -n 's/^project(kalmet VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
fi
[[ $version =~ ^[0-9]+(\.[0-9]+)*(-[0-9A-Za-z.]+)?$ ]] ||
  die "version '$version': expected numbers joined by dots, optionally -suffix"
version_main=${version%%-*}
# VIProductVersion takes exactly four numbers of at most 65535.
IFS=. read -r -a parts <<<"$version_main"
((${#parts[@]} <= 4)) || die "version '$version': at most four numbers"
for p in "${parts[@]}"; do
  ((10#$p <= 65535)) || die "version '$version': $p is above 65535"
done
while ((${#parts[@]} < 4)); do parts+=(0); done
vi_version=$(IFS=.; echo "${parts[*]}")

strip_tool=x86_64-w64-mingw32-strip
need=(makensis "$strip_tool" python3)
signing=0
if [[ -n ${KALMET_SIGN_CERT:-} || -n ${KALMET_SIGN_KEY:-} ]]; then
  [[ -f ${KALMET_SIGN_CERT:-} ]] || die "KALMET_SIGN_CERT is not a file"
  [[ -f ${KALMET_SIGN_KEY:-} ]] || die "KALMET_SIGN_KEY is not a file"
  signing=1
  need+=(osslsigncode)
fi
# On a fresh machine this installs the cross compiler, NSIS and osslsigncode
# (only what is missing).
for cmd in "${need[@]}"; do
  if ! command -v "$cmd" >/dev/null; then
    scripts/setup.sh --windows >&2 || die "scripts/setup.sh --windows failed"
    break
  fi
done
for cmd in "${need[@]}"; do
  command -v "$cmd" >/dev/null ||
    die "'$cmd' not found: run scripts/setup.sh --windows"
done

mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
if [[ -z $from ]]; then
  scripts/deps.sh windows
  # Release form: no tests, no benchmarks, no debug information.
  cmake -S "$root" -B "$build_dir" -G Ninja \
    --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKALMET_TESTS=OFF -DKALMET_BENCH=OFF \
    -DKALMET_VERSION="$version" \
    -DKALMET_WINDOWS_DEPS_PREFIX="$root/build/windows-deps/prefix" >/dev/null
  cmake --build "$build_dir" --target kalmet kalmet-updater \
    -j "${KALMET_JOBS:-2}"
  programs=("$build_dir/cli/kalmet.exe" "$build_dir/updater/kalmet-updater.exe")
else
  programs=("$from/kalmet.exe" "$from/kalmet-updater.exe")
fi
for exe in "${programs[@]}"; do
  [[ -f $exe ]] || die "no $exe"
done
out=${out:-$build_dir}
mkdir -p "$out"
out=$(cd "$out" && pwd)

stage=$build_dir/stage
rm -rf "$stage"
mkdir -p "$stage"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Signs one file in place. Also run by makensis on the uninstaller it writes,
# which is why it is a script of its own; it reads the key from the
# environment like this one.
cat >"$scratch/sign.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
file=$1
args=(sign -certs "$KALMET_SIGN_CERT" -key "$KALMET_SIGN_KEY" -h sha256
      -n Kalmet)
# From a file, so the passphrase never shows in a process list.
[[ -n ${KALMET_SIGN_PASS_FILE:-} ]] && args+=(-readpass "$KALMET_SIGN_PASS_FILE")
[[ -n ${KALMET_SIGN_TIMESTAMP_URL:-} ]] &&
  args+=(-ts "$KALMET_SIGN_TIMESTAMP_URL")
osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >/dev/null
mv -f "$file.signed" "$file"
EOF
chmod +x "$scratch/sign.sh"
if [[ -n ${KALMET_SIGN_PASS:-} ]]; then
  (umask 077 && printf '%s' "$KALMET_SIGN_PASS" >"$scratch/pass")
  export KALMET_SIGN_PASS_FILE=$scratch/pass
fi

for exe in "${programs[@]}"; do
  name=$(basename "$exe")
  cp "$exe" "$stage/$name"
  "$strip_tool" "$stage/$name"
  if ((signing)); then "$scratch/sign.sh" "$stage/$name"; fi
done

installer=$out/kalmet-setup-$version.exe
nsis_args=(-V2 -NOCD "-DVERSION=$version" "-DVERSION_MAIN=$version_main"
           "-DVI_VERSION=$vi_version" "-DSTAGE=$stage"
           "-DICON=$root/packaging/kalmet.ico"
           "-DURL=${KALMET_URL:-https://kalmet.example/tools}")
# First the uninstaller, signed like the programs, then the setup carrying it.
makensis "${nsis_args[@]}" -DUNINSTALLER "-DOUTFILE=$stage/uninstall.exe" \
  "$root/packaging/kalmet.nsi"
if ((signing)); then "$scratch/sign.sh" "$stage/uninstall.exe"; fi
makensis "${nsis_args[@]}" "-DOUTFILE=$installer" "$root/packaging/kalmet.nsi"
if ((signing)); then
  "$scratch/sign.sh" "$installer"
  echo "package: $installer (signed)"
  if [[ -z ${KALMET_SIGN_TIMESTAMP_URL:-} ]]; then
    cat >&2 <<'WARN'
package: ************************************************************
package: WARNING: the signatures carry NO TIMESTAMP
package: (KALMET_SIGN_TIMESTAMP_URL is not set). Once the signing
package: certificate expires, Windows may refuse these programs and
package: the update service may refuse this installer. Set
package: KALMET_SIGN_TIMESTAMP_URL to a timestamping server for a
package: release.
package: ************************************************************
WARN
  fi
else
  echo "package: $installer"
  echo "package: WARNING: not signed (KALMET_SIGN_CERT and KALMET_SIGN_KEY" \
       "are not set); the update service will refuse to launch it" >&2
fi
sha256sum "$installer" | cut -d' ' -f1
