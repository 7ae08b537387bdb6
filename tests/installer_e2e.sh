#!/usr/bin/env bash
# The Windows installer end to end under Wine, in a Wine prefix of its own:
# installs version A silently over a machine PATH longer than an NSIS string,
# checks files, PATH, registry and service; offers the service installers it
# must refuse (wrong digest, unsigned, another publisher, a byte changed after
# signing, and signers that are self-signed, expired, for TLS servers, without
# extended key usage, a CA, or for key encipherment only); hands it a signed
# installer of version B over its pipe as the meeting application does and
# checks that B is then installed and the service runs again; then a refused
# downgrade, one with /ALLOWDOWNGRADE, an update without /R, /D= values that
# cannot be used, a lower-case /s, a failed update that must start the service
# again, a downgrade the service launches (its exit code in the service's
# log), a move to another folder, and the uninstaller: silent uninstalls that
# return only when done, one with kalmet mcp running (reboot flag, 3010), and
# nothing left behind. Every run must leave its lines in setup.log, and the
# programs must carry their version resources and icon. The test CA is made a
# trusted root of the prefix, as on a real machine.
#
# Usage: installer_e2e.sh SOURCE_DIR BUILD_DIR VERSION_A VERSION_B
# BUILD_DIR is the Windows lane's build: kalmet.exe and kalmet-updater.exe
# there are version A, tests/kalmet-next.exe and tests/kalmet-updater-next.exe
# version B.
set -uo pipefail
src=$1 build=$2 version_a=$3 version_b=$4
[[ -d $src/packaging && -d $build ]] || { echo "usage: $0 SOURCE BUILD A B"; exit 2; }
work=$build/installer-e2e
started=$(date +%s)

# Everything Wine prints goes to files: a Wine background process that
# inherited ctest's pipe would keep it open after the test ended.
export WINEPREFIX=$work/prefix WINEDEBUG=-all
log=$work/wine.log
immutable=
cleanup() {
  [[ -n $immutable ]] && chattr -i "$immutable" 2>/dev/null
  [[ -n ${mcp_feeder:-} ]] && kill "$mcp_feeder" 2>/dev/null
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
if [[ -d $WINEPREFIX ]]; then cleanup; fi  # a prefix left by an aborted run
rm -rf "$work"
mkdir -p "$work"
trap cleanup EXIT

failures=0
step() { echo "--- $* ($(($(date +%s) - started)) s)"; }
check() {  # description command...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
fatal() {
  echo "FAIL $*"
  echo "wine log: $log"
  tail -n 20 "$log"
  exit 1
}
# Runs a Windows program; its output goes to $work/out.txt (CR removed), its
# exit status is returned.
win() {
  local rc=0
  wine "$@" </dev/null >"$work/out.raw" 2>>"$log" || rc=$?
  tr -d '\r' <"$work/out.raw" >"$work/out.txt"
  return $rc
}
out() { cat "$work/out.txt"; }
# Runs one Windows command line exactly as written, through a batch file:
# wine would quote an argument holding spaces, as "/D=C:\My Tools".
# Sets $code to its whole exit code: a Unix exit status keeps 8 bits only
# (3010 would read 194).
win_line() {
  printf '@%s\r\n@echo exit code %%errorlevel%%\r\n' "$1" \
    >"$WINEPREFIX/drive_c/run.bat"
  win cmd /c 'C:\run.bat'
  code=$(sed -n 's/^exit code //p' "$work/out.txt")
}
# The data of registry value $2 under key $1, or status 1 when it is absent.
regval() {
  win reg query "$1" /v "$2" || return 1
  sed -n "s/^ *$2 *REG_[A-Z_]* *//p" "$work/out.txt"
}
regkey_absent() { ! win reg query "$1"; }
# Polls a command for up to $1 seconds.
wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 2; i++)); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

updater_key='HKLM\SOFTWARE\WOW6432Node\Kalmet\Updater'
kalmet_key='HKLM\SOFTWARE\WOW6432Node\Kalmet'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalmet'
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
install_dir='C:\Program Files\Kalmet'
client=$build/tests/kalmet-updater-client.exe

step "throwaway CA and signers"
pki=$work/pki
mkdir -p "$pki"
(
  cd "$pki" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt \
    -days 2 -subj "/CN=Kalmet Test Root" \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign || exit 1
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
    extendedKeyUsage=codeSigning >signer.ext
  # Signers "Kalmet" the service must refuse all the same: for TLS servers,
  # without extended key usage, a CA, for key encipherment only.
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
    extendedKeyUsage=serverAuth >tls.ext
  printf '%s\n' basicConstraints=CA:FALSE \
    keyUsage=critical,digitalSignature >noeku.ext
  printf '%s\n' basicConstraints=critical,CA:TRUE \
    keyUsage=critical,digitalSignature,keyCertSign \
    extendedKeyUsage=codeSigning >ca-signer.ext
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,keyEncipherment \
    extendedKeyUsage=codeSigning >keyenc.ext
  # "Kalmet" is the publisher the service expects by default.
  for signer in kalmet:Kalmet:signer other:"Someone Else":signer \
    tls:Kalmet:tls noeku:Kalmet:noeku ca-signer:Kalmet:ca-signer \
    keyenc:Kalmet:keyenc; do
    IFS=: read -r name cn ext <<<"$signer"
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" \
      -out "$name.csr" -subj "/CN=$cn" || exit 1
    openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key \
      -CAcreateserial -days 2 -extfile "$ext.ext" -out "$name.crt" || exit 1
    cat "$name.crt" ca.crt >"$name-chain.crt"
  done
  # A code-signing "Kalmet" that signs itself, and one that expired in 2020
  # (openssl x509 cannot date a certificate in the past; openssl ca can).
  openssl req -x509 -newkey rsa:2048 -nodes -keyout self-signed.key \
    -out self-signed-chain.crt -days 2 -subj /CN=Kalmet \
    -addext basicConstraints=CA:FALSE \
    -addext keyUsage=critical,digitalSignature \
    -addext extendedKeyUsage=codeSigning || exit 1
  : >index.txt
  echo 1000 >serial
  printf '%s\n' '[ca]' 'default_ca = test' '[test]' "database = $PWD/index.txt" \
    "new_certs_dir = $PWD" "serial = $PWD/serial" "certificate = $PWD/ca.crt" \
    "private_key = $PWD/ca.key" 'default_md = sha256' 'policy = any' \
    '[any]' 'commonName = supplied' >ca.cnf
  openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr \
    -subj /CN=Kalmet || exit 1
  openssl ca -batch -config ca.cnf -in expired.csr -out expired.crt -notext \
    -startdate 20200101000000Z -enddate 20200201000000Z \
    -extfile signer.ext || exit 1
  cat expired.crt ca.crt >expired-chain.crt
  openssl x509 -in ca.crt -outform DER -out ca.der || exit 1
) >"$pki/openssl.log" 2>&1 || fatal "openssl: see $pki/openssl.log"

step "installers $version_a and $version_b (scripts/package.sh)"
mkdir -p "$work/stage-a" "$work/stage-b"
cp "$build/cli/kalmet.exe" "$build/updater/kalmet-updater.exe" \
  "$work/stage-a/" || fatal "no programs in $build"
if ! cp "$build/tests/kalmet-next.exe" "$work/stage-b/kalmet.exe" ||
  ! cp "$build/tests/kalmet-updater-next.exe" \
    "$work/stage-b/kalmet-updater.exe"; then
  fatal "no kalmet-next.exe or kalmet-updater-next.exe in $build/tests"
fi
export KALMET_SIGN_CERT=$pki/kalmet-chain.crt KALMET_SIGN_KEY=$pki/kalmet.key
package_started=$(date +%s)
for v in a b; do
  version=$version_a
  [[ $v == b ]] && version=$version_b
  "$src/scripts/package.sh" --from "$work/stage-$v" --version "$version" \
    --build-dir "$work/package-$v" --out "$work/dist" \
    >"$work/package-$v.log" 2>&1 ||
    fatal "package.sh $version: see $work/package-$v.log"
done
echo "two installers in $(($(date +%s) - package_started)) s"
check "package.sh warns that the signatures carry no timestamp" \
  grep -q 'NO TIMESTAMP' "$work/package-a.log"
# Programs of A labelled B would make the downgrade guard refuse every real
# version below B once installed.
"$src/scripts/package.sh" --from "$work/stage-a" --version "$version_b" \
  --build-dir "$work/package-wrong" --out "$work/dist-wrong" \
  >"$work/package-wrong.log" 2>&1
rc=$?
check "package.sh --from refuses --version $version_b for $version_a programs" \
  test $rc != 0 -a ! -e "$work/dist-wrong/kalmet-setup-$version_b.exe"
check "  and says why" grep -qF "programs in $work/stage-a are $version_a" \
  "$work/package-wrong.log"
unset KALMET_SIGN_CERT KALMET_SIGN_KEY
setup_a=$work/dist/kalmet-setup-$version_a.exe
setup_b=$work/dist/kalmet-setup-$version_b.exe
check "package.sh signed installer $version_b" \
  osslsigncode verify -CAfile "$pki/ca.crt" -in "$setup_b" \
  >"$work/verify.log" 2>&1

# The installers the service must refuse: B unsigned, B signed by another
# publisher or by a signer unfit for code signing, and B with one byte
# changed after signing.
bad=$work/dist/bad
mkdir -p "$bad"
osslsigncode remove-signature -in "$setup_b" -out "$bad/unsigned.exe" \
  >>"$work/verify.log" 2>&1 || fatal "osslsigncode remove-signature"
for signer in other:other-publisher self-signed:self-signed expired:expired \
  tls:wrong-usage noeku:no-usage ca-signer:ca-signer keyenc:key-encipherment; do
  osslsigncode sign -certs "$pki/${signer%%:*}-chain.crt" \
    -key "$pki/${signer%%:*}.key" -h sha256 -in "$bad/unsigned.exe" \
    -out "$bad/${signer#*:}.exe" >>"$work/verify.log" 2>&1 ||
    fatal "osslsigncode sign (${signer%%:*})"
done
cp "$setup_b" "$bad/changed.exe"
size=$(stat -c %s "$bad/changed.exe")
offset=$((size / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$bad/changed.exe" | tr -d ' ')
printf '%b' "\\0$(printf %03o $(((byte + 1) % 256)))" |
  dd of="$bad/changed.exe" bs=1 seek="$offset" conv=notrunc status=none
cmp -s "$setup_b" "$bad/changed.exe" && fatal "the byte did not change"

step "fresh Wine prefix"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || fatal "wineserver -p"
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >>"$log" 2>&1 ||
  fatal "wineboot -i"
# Booted once more, as a machine is before anyone installs on it: after the
# first boot Wine's service manager goes on starting (and timing out) its own
# services for half a minute, and a service started meanwhile gets no status
# handle and is ended as never started (1053, then 1077).
wineserver -k </dev/null >/dev/null 2>&1
wineserver -w </dev/null >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1 || fatal "wineserver -p"
wineboot </dev/null >>"$log" 2>&1 || fatal "wineboot"
# A crash must show as a failure, not as exit code 0 from winedbg.
win reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /d '' /f
# The test CA becomes a trusted root of the machine, as an administrator's
# certutil -addstore Root would make it (Wine's certutil is a stub): the
# service checks the signer's chain with CertGetCertificateChain, which under
# Wine does check the root, the dates and the usage (WinVerifyTrust does not).
# The entry is the one CertAddEncodedCertificateToStore writes: a serialized
# certificate (property 3, its SHA-1; property 32, its DER) under its SHA-1.
le32() {
  printf '%02X%02X%02X%02X' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}
ca_sha1=$(sha1sum "$pki/ca.der" | cut -c1-40 | tr a-f A-F)
ca_blob="$(le32 3)$(le32 1)$(le32 20)$ca_sha1$(le32 32)$(le32 1)"
ca_blob+="$(le32 "$(stat -c %s "$pki/ca.der")")"
ca_blob+=$(od -An -v -tx1 "$pki/ca.der" | tr -d ' \n' | tr a-f A-F)
roots='HKLM\Software\Microsoft\SystemCertificates\Root\Certificates'
win reg add "$roots\\$ca_sha1" /v Blob /t REG_BINARY /d "$ca_blob" /f ||
  fatal "cannot trust the test CA"
downloads="$WINEPREFIX/drive_c/Kalmet Downloads"
mkdir -p "$downloads"
cp "$setup_a" "$setup_b" "$bad"/*.exe "$downloads/"
win_downloads='C:\Kalmet Downloads'
installed="$WINEPREFIX/drive_c/Program Files/Kalmet"

installed_version() {  # what the installed kalmet.exe says
  win "$installed/kalmet.exe" version && out
}
service_state() {  # 4 = RUNNING
  win sc query KalmetUpdaterService
  sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p' "$work/out.txt"
}
service_running() { [[ $(service_state) == 4 ]]; }
pending_cleared() { [[ $(regval "$updater_key" PendingUpdate) == 0x0 ]]; }
path_has_install_dir() {
  regval "$env_key" Path | tr ';' '\n' | grep -qixF "$install_dir"
}

# A machine PATH longer than an NSIS string (1,024 characters) must come
# through install and uninstall unharmed.
path_before=$(regval "$env_key" Path)
for i in $(seq -w 1 40); do
  path_before+=";C:\\Tools\\A Folder With A Long Name $i"
done
win reg add "$env_key" /v Path /t REG_EXPAND_SZ /d "$path_before" /f ||
  fatal "cannot set the machine PATH"

step "install $version_a silently"
win "$setup_a" /S
rc=$?
if ((rc == 5)); then
  # Installed, but the service did not start: see below.
  echo "NOTE installer exit code 5: $(grep -i 'cannot start' \
    "$installed/setup.log" | tr -d '\r')"
else
  check "installer exits with 0 (got $rc)" test $rc == 0
fi
for f in kalmet.exe kalmet-updater.exe uninstall.exe; do
  check "installed $f" test -f "$installed/$f"
done
check "InstallPath is $install_dir" \
  test "$(regval "$updater_key" InstallPath)" == "$install_dir"
check "machine PATH has $install_dir" path_has_install_dir
check "machine PATH (${#path_before} characters) otherwise as it was" \
  test "$(regval "$env_key" Path)" == "$path_before;$install_dir"
check "uninstall entry says $version_a" \
  test "$(regval "$uninstall_key" DisplayVersion)" == "$version_a"
check "kalmet.exe version prints $version_a" \
  test "$(installed_version)" == "kalmet $version_a"$'\n'"Kalmet app not running"
check "installed programs are stripped" \
  bash -c "! x86_64-w64-mingw32-objdump -h '$installed/kalmet.exe' | grep -q debug_info"
check "uninstaller is signed" osslsigncode verify -CAfile "$pki/ca.crt" \
  -in "$installed/uninstall.exe" >>"$work/verify.log" 2>&1

# Version resources read back from the installed programs with a PE reader.
resource() {  # file key
  python3 "$src/scripts/pe_version.py" "$1" | sed -n "s/^$2=//p"
}
for row in "kalmet.exe|Kalmet command-line tool|kalmet.exe|yes" \
  "kalmet-updater.exe|Kalmet update service|kalmet-updater.exe|yes" \
  "uninstall.exe|Kalmet tools uninstaller|uninstall.exe|yes"; do
  IFS='|' read -r file description original icon <<<"$row"
  for pair in "ProductVersion=$version_a" "FileVersion=$version_a" \
    "CompanyName=Kalmet" "ProductName=Kalmet tools" \
    "FileDescription=$description" "OriginalFilename=$original" \
    "LegalCopyright=Copyright (C) Kalmet" "Icon=$icon"; do
    check "$file: ${pair%%=*} is '$(resource "$installed/$file" "${pair%%=*}")'" \
      test "$(resource "$installed/$file" "${pair%%=*}")" == "${pair#*=}"
  done
done
check "the setup's own description" \
  test "$(resource "$setup_a" FileDescription)" == "Kalmet tools setup"
check "uninstall entry: DisplayIcon" test "$(regval "$uninstall_key" \
  DisplayIcon)" == "$install_dir\kalmet.exe,0"
check "uninstall entry: URLInfoAbout" \
  test -n "$(regval "$uninstall_key" URLInfoAbout)"
check "uninstall entry: InstallDate today" \
  test "$(regval "$uninstall_key" InstallDate)" == "$(date +%Y%m%d)"
check "uninstall entry: QuietUninstallString runs in place" \
  test "$(regval "$uninstall_key" QuietUninstallString)" == \
  "\"$install_dir\\uninstall.exe\" /S _?=$install_dir"
check "the service has a description" test -n "$(regval \
  'HKLM\System\CurrentControlSet\Services\KalmetUpdaterService' Description)"
# setup.log: every run, CR LF, its arguments, its outcome.
setup_log() { tr -d '\r' <"$installed/setup.log"; }
last_run() {  # the lines of setup.log's last run
  setup_log | awk '/ \| started with:/ { run = "" } { run = run $0 "\n" }
    END { printf "%s", run }'
}
run_has() { last_run | grep -qF -- "$1"; }
check "setup.log lines end with CR LF" \
  bash -c "! grep -qv \$'\\r\$' '$installed/setup.log'"
check "setup.log: the run and its arguments" \
  run_has "| setup $version_a | started with: /S"
check "setup.log: exit code 0" \
  run_has "| setup $version_a | exit code 0: installed"

check "PendingUpdate starts at 0" pending_cleared
# Should Wine's service manager still not run it, a second start, as an
# administrator would try, may; else the service runs in the foreground, as
# the same program with --no-service, and the test says so.
foreground_pid=
if wait_for 10 service_running; then
  echo "ok   service KalmetUpdaterService runs (started by the installer)"
else
  echo "NOTE service not running after the installer ($(grep -i service \
    "$installed/setup.log" | tail -n 1 | tr -d '\r')); sc start again"
  win sc start KalmetUpdaterService
  if wait_for 20 service_running; then
    echo "ok   service KalmetUpdaterService runs (second start)"
  else
    echo "NOTE service state '$(service_state)', not RUNNING under Wine's" \
      "service manager: starting kalmet-updater.exe --no-service instead"
    wine "$installed/kalmet-updater.exe" --no-service \
      </dev/null >"$work/foreground.log" 2>&1 &
    foreground_pid=$!
  fi
fi
check "the service answers on its pipe" win "$client" ask "$version_a"
check "nothing pending: $(out)" test "$(out)" == '{"update_needed":false}'
# Started from a console, as an administrator might try it.
wine "$installed/kalmet-updater.exe" </dev/null >/dev/null 2>"$work/console.txt"
rc=$?
check "kalmet-updater.exe from a console: 1063 (8 bits: 39, got $rc)" \
  test $rc == 39
check "  with a hint to use --no-service" grep -qF -- \
  'not started by the service manager (error 1063). Run "kalmet-updater --no-service"' \
  "$work/console.txt"

step "installers the service must refuse"
# One account starts at most one install per install_interval_seconds (30 by
# default), and every request of this script comes from one session, one
# right after the other: the service's settings lift that spacing here.
settings=$(find "$WINEPREFIX/drive_c/users" \
  -path '*/AppData/Local/Kalmet/settings.conf' 2>/dev/null | head -n1)
check "the service wrote its settings.conf" test -n "$settings"
[[ -n $settings ]] &&
  printf '{"updater": {"install_interval_seconds": 0}}\n' >"$settings"
sha() { sha256sum "$1" | cut -d' ' -f1; }
# The service's logs, wherever Wine put the service's local application data.
service_logs() {
  find "$WINEPREFIX/drive_c" -name 'KALMET_UPDATER_*.log' -exec cat {} + \
    2>/dev/null
}
logged() { service_logs | grep -qF "$1"; }
# name | installer | announced SHA-256 | the reason the service logs, if any
# Under Wine, WinVerifyTrust takes every signature whose digest holds, chain
# or no chain; the self-signed, expired and wrong-usage signers are refused by
# the chain check (CertGetCertificateChain for codeSigning, then the
# Authenticode policy), the three after them by the signer's own extensions.
cases=(
  "wrong digest|$(basename "$setup_b")|$(sha "$setup_a")|"
  "unsigned|unsigned.exe|$(sha "$bad/unsigned.exe")|"
  "other publisher|other-publisher.exe|$(sha "$bad/other-publisher.exe")|signed by \"Someone Else\", not by \"Kalmet\""
  "byte changed after signing|changed.exe|$(sha "$bad/changed.exe")|"
  "self-signed signer|self-signed.exe|$(sha "$bad/self-signed.exe")|chain is not trusted for code signing (untrusted root; policy 0x800b0109)"
  "expired signer|expired.exe|$(sha "$bad/expired.exe")|chain is not trusted for code signing (not time valid; policy 0x800b0101)"
  "TLS server signer|wrong-usage.exe|$(sha "$bad/wrong-usage.exe")|chain is not trusted for code signing (not valid for code signing; policy 0x800b0110)"
  "signer without extended key usage|no-usage.exe|$(sha "$bad/no-usage.exe")|the signer's certificate is not for code signing"
  "CA as signer|ca-signer.exe|$(sha "$bad/ca-signer.exe")|the signer's certificate is a CA certificate"
  "key encipherment signer|key-encipherment.exe|$(sha "$bad/key-encipherment.exe")|does not allow digital signatures"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name file digest reason <<<"$row"
  win "$client" announce "$win_downloads\\$file" "$version_b" "$digest" \
    ask "$version_a" install
  check "$name: update offered, then refused (connection closed)" \
    test "$(out | tr '\n' ' ')" == '{"update_needed":true} closed '
  check "$name: pending state cleared" pending_cleared
  if [[ -n $reason ]]; then
    check "$name: the service logs why ($reason)" wait_for 10 logged "$reason"
  fi
done
sleep 3
check "after the refusals $version_a is still installed" \
  test "$(regval "$uninstall_key" DisplayVersion)" == "$version_a"
check "after the refusals kalmet.exe still prints $version_a" \
  test "$(installed_version | head -1)" == "kalmet $version_a"

step "update to $version_b through the service"
update_started=$(date +%s)
win "$client" announce "$win_downloads\\$(basename "$setup_b")" \
  "$version_b" "$(sha "$setup_b")" ask "$version_a" install
check "update offered and launched (connection kept): $(out | tr '\n' ' ')" \
  test "$(out | tr '\n' ' ')" == '{"update_needed":true} open '
b_installed() { [[ $(installed_version | head -1) == "kalmet $version_b" ]]; }
update_log() {
  tr -d '\r' <"$installed/setup.log" 2>/dev/null |
    sed -n '/| setup '"$version_b"' | started with: \/S \/U \/R \/D=/,$p'
}
update_done() { update_log | grep -q "| setup $version_b | exit code "; }
check "the installer started by the service finished" wait_for 120 update_done
echo "update installed $(($(date +%s) - update_started)) s after the request;" \
  "its setup.log:"
update_log | sed 's/^/     /'
check "kalmet.exe version prints $version_b" b_installed
check "uninstall entry says $version_b" \
  test "$(regval "$uninstall_key" DisplayVersion)" == "$version_b"
check "pending state cleared after the launch" pending_cleared
check "InstallPath kept" \
  test "$(regval "$updater_key" InstallPath)" == "$install_dir"
check "machine PATH has $install_dir once" \
  test "$(regval "$env_key" Path | tr ';' '\n' | grep -cixF "$install_dir")" \
  == 1
if [[ -z $foreground_pid ]]; then
  check "service runs again after the update" wait_for 20 service_running
fi
check "nothing pending for $version_b" win "$client" ask "$version_b"
check "  reply $(out)" test "$(out)" == '{"update_needed":false}'
launches=$(service_logs | grep -c 'Launch installation of')
check "the service's log shows one installer launched in all (got $launches)" \
  test "$launches" == 1
update_has() { update_log | grep -qF -- "$1"; }
check "setup.log: the service's arguments and exit code 0" \
  update_has "| setup $version_b | exit code 0: installed"
if [[ -z $foreground_pid ]]; then
  # The installer stopped the service that launched it, in order.
  stopped_in_order() {
    service_logs | grep -v SENSITIVE | grep -A4 'Launch installation of' |
      sed 's/.* | //' | tr '\n' '|' |
      grep -q 'Windows Service is asked to be stopped\.\.\.|UpdaterManager: SetStopping|.*UpdaterManager: SetStopped|'
  }
  check "the service's log shows its stop by the installer" stopped_in_order
  # So the service started by the installer logs the installer's outcome.
  check "the restarted service logs the update's exit code from setup.log" \
    wait_for 30 logged "the installer launched before the service stopped ended with exit code 0 (installed). setup.log: "
fi

step "downgrade"
# An unknown flag is ignored.
win "$setup_a" /S /BOGUS
rc=$?
check "installing $version_a over $version_b is refused (exit 3, got $rc)" \
  test $rc == 3
check "$version_b still installed" b_installed
check "setup.log: the refused run and exit code 3" \
  run_has "| setup $version_a | started with: /S /BOGUS"
check "  exit code 3 line" run_has \
  "| setup $version_a | exit code 3: refused: a newer version is installed"
win "$setup_a" /S /ALLOWDOWNGRADE /BOGUS
rc=$?
check "with /ALLOWDOWNGRADE $version_a installs (exit 0, got $rc)" test $rc == 0
check "kalmet.exe version prints $version_a again" \
  test "$(installed_version | head -1)" == "kalmet $version_a"

step "update by hand without /R"
win_line "\"$win_downloads\\$(basename "$setup_b")\" /S /U /D=$install_dir"
rc=$code
check "installer exits with 0 (got $rc)" test $rc == 0
check "$version_b installed" b_installed
if [[ -z $foreground_pid ]]; then
  service_stopped() { [[ $(service_state) == 1 ]]; }
  check "an update without /R leaves the service stopped" service_stopped
fi

step "/D= values that cannot be used"
service_ok() { [[ -n $foreground_pid ]] || service_running; }
win sc start KalmetUpdaterService
mkdir -p "$WINEPREFIX/drive_c/Other Place"
echo file >"$WINEPREFIX/drive_c/a-file.txt"
# name | command line after the installer
d_cases=(
  "quoted|/S \"/D=C:\\Other Place\"|a quoted /D= is not taken"
  "a file|/S /D=C:\\a-file.txt|The install folder cannot be used: "
  "no such drive|/S /D=Q:\\Kalmet|The install folder cannot be used: "
  "lower case|/S /d=C:\\Other Place|/D=C:\\Other Place is not taken"
)
for row in "${d_cases[@]}"; do
  IFS='|' read -r name line reason <<<"$row"
  win_line "\"$win_downloads\\$(basename "$setup_b")\" $line"
  rc=$code
  check "/D= $name: exit 2 (got $rc)" test $rc == 2
  check "/D= $name: setup.log says why" run_has "$reason"
  check "/D= $name: exit code line" \
    run_has "| setup $version_b | exit code 2: failed"
done
check "/D= refusals: still installed in $install_dir" \
  test "$(regval "$uninstall_key" InstallLocation)" == "$install_dir"
check "/D= refusals: nothing in C:\\Other Place" \
  test -z "$(ls -A "$WINEPREFIX/drive_c/Other Place")"
check "/D= refusals: the service runs" wait_for 20 service_ok

step "lower-case /s"
# A window nobody sees would hold the run: timeout ends it as a failure.
rc=0
timeout 120 wine "$setup_b" /s </dev/null >/dev/null 2>>"$log" || rc=$?
check "/s installs silently (exit 0, got $rc)" test $rc == 0
check "setup.log: started with /s" run_has "| setup $version_b | started with: /s"

step "a failed update starts the service again"
wait_for 20 service_running || win sc start KalmetUpdaterService
wait_for 20 service_ok
if chattr +i "$installed/kalmet.exe" 2>/dev/null; then
  immutable=$installed/kalmet.exe
  win "$setup_b" /S /U /R
  rc=$?
  chattr -i "$immutable"
  immutable=
  check "an install that cannot write kalmet.exe fails (exit 2, got $rc)" \
    test $rc == 2
  check "setup.log: why" run_has "Cannot write $install_dir\\kalmet.exe."
  if [[ -z $foreground_pid ]]; then
    check "the service runs again" wait_for 20 service_running
    check "setup.log: the service was started again" \
      run_has "ran before this run: started again."
  fi
  check "setup.log: exit code 2" \
    run_has "| setup $version_b | exit code 2: failed"
else
  echo "NOTE chattr +i is not available here: failed update not tried"
fi

step "a downgrade launched by the service"
wait_for 20 service_ok
win "$client" announce "$win_downloads\\$(basename "$setup_a")" \
  "$version_a" "$(sha "$setup_a")" ask 0.1 install
check "downgrade offered to an older client and launched: $(out | tr '\n' ' ')" \
  test "$(out | tr '\n' ' ')" == '{"update_needed":true} open '
# The path is client text: the log escapes its backslashes.
check "the service logs the installer's exit code 3" wait_for 60 logged \
  "the installer ${win_downloads//\\/\\\\}\\\\$(basename "$setup_a") ended with exit code 3 (refused: a newer version is installed)."
check "$version_b still installed" b_installed

step "move to another folder"
if [[ -n $foreground_pid ]]; then
  win "$client" stop
  wait "$foreground_pid"
  foreground_pid=
fi
moved_dir='C:\My Tools\Kalmet'
moved="$WINEPREFIX/drive_c/My Tools/Kalmet"
win_line "\"$win_downloads\\$(basename "$setup_b")\" /S /D=$moved_dir"
rc=$code
check "install into $moved_dir (exit 0 or 5, got $rc)" test $rc == 0 -o $rc == 5
check "the earlier folder is gone" wait_for 10 test ! -e "$installed"
check "programs in $moved_dir" test -f "$moved/kalmet.exe"
check "setup.log came along: it holds the earlier runs" \
  grep -qF "| setup $version_a | started with: /S" "$moved/setup.log"
check "InstallPath is $moved_dir" \
  test "$(regval "$updater_key" InstallPath)" == "$moved_dir"

step "silent uninstall in place waits"
quiet=$(regval "$uninstall_key" QuietUninstallString)
win_line "$quiet"
rc=$code
check "QuietUninstallString exits with 0 (got $rc)" test "$rc" == 0
for f in kalmet.exe kalmet-updater.exe setup.log; do
  check "  $f is gone when it returns" test ! -e "$moved/$f"
done
# Windows lets the running uninstaller rename itself out of the folder; Wine
# does not, and a copy of it deletes it and the folder once it has ended.
check "  uninstall.exe and the folder go" wait_for 10 test ! -e "$moved"
check "  the earlier folder stays gone" test ! -e "$installed"
service_absent() {
  win sc query KalmetUpdaterService
  ! grep -q STATE "$work/out.txt"
}
check "  the service is gone when it returns" service_absent
check "  the uninstall entry is gone" regkey_absent "$uninstall_key"
temp_log() {
  find "$WINEPREFIX/drive_c/users" -name kalmet-setup.log -exec cat {} + |
    tr -d '\r'
}
temp_log_ends() { temp_log | tail -n 1 | grep -qF -- "$1"; }
check "  its log went to %TEMP%\\kalmet-setup.log, exit code 0 last" \
  temp_log_ends "| uninstall $version_b | exit code 0: removed"

step "uninstall with kalmet mcp running"
win "$setup_b" /S
rc=$?
check "a new installation (exit 0 or 5, got $rc)" test $rc == 0 -o $rc == 5
# An MCP host keeps "kalmet mcp" running; its input stays open.
mkfifo "$work/mcp-in"
sleep 600 >"$work/mcp-in" &
mcp_feeder=$!
wine "$installed/kalmet.exe" mcp <"$work/mcp-in" >/dev/null 2>>"$log" &
mcp_pid=$!
sleep 3
pending_renames() {
  win reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' \
    /v PendingFileRenameOperations
  grep -qi 'kalmet.exe' "$work/out.txt"
}
# Started as an administrator would by hand: it too returns when done.
win_line "\"$install_dir\\uninstall.exe\" /S"
rc=$code
check "the uninstaller says a restart completes the removal (3010, got $rc)" \
  test "$rc" == 3010
check "  kalmet.exe in use stays until the restart" test -f "$installed/kalmet.exe"
check "  its deletion is scheduled for the restart" pending_renames
check "  kalmet-updater.exe is gone" test ! -e "$installed/kalmet-updater.exe"
check "  uninstall.exe goes" wait_for 10 test ! -e "$installed/uninstall.exe"
check "  the service is gone" service_absent
check "  the uninstall entry is gone" regkey_absent "$uninstall_key"
check "  its log: exit code 3010" temp_log_ends \
  "| uninstall $version_b | exit code 3010: removed; a file in use is deleted at the next restart"
kill "$mcp_feeder" 2>/dev/null
mcp_feeder=
wait "$mcp_pid" 2>/dev/null
# The restart, as far as these files go.
rm -rf "$installed"
check "machine PATH back as it was" \
  test "$(regval "$env_key" Path)" == "$path_before"
check "updater key removed" regkey_absent "$updater_key"
check "Kalmet key removed" regkey_absent "$kalmet_key"

echo "installer_e2e: $failures failure(s) in $(($(date +%s) - started)) s"
((failures == 0))
