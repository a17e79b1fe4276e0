#!/usr/bin/env bash
# vantrel-get.exe under Wine, as a user runs it: a download, the same command
# again, --checksum (and a digest the build cannot compute), a UTF-8 OUTPUT
# name, --simple over an existing file, names from the URL that Windows would
# take for something else than a file, and Ctrl-C (Wine hands the process's
# SIGINT to its console handler) followed by the same command continuing.
# Usage: vantrel_get.sh VANTREL_GET_EXE
# Environment: VTEST_HTTP, VTEST_HOST_FILE (served at /host.bin, as a Windows
# path), VTEST_CROSS_FILE (served rate-limited at /cross.bin).
set -uo pipefail
exe=$1
dir=$(mktemp -d /tmp/vget-win-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
host_file=${VTEST_HOST_FILE#Z:}
host_file=${host_file//\\//}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Each run is bounded, so that a hang fails the case that hangs (124).
get() { timeout 60 wine "$exe" "$@" 2>err.txt; }

check_status() {  # what expected actual
  [[ $3 == "$2" ]] || fail "$1: status $3, expected $2 ($(tr -d '\r' <err.txt | tail -n 2))"
}

# A download, then the same command again.
get -n 4 -k 64K "$VTEST_HTTP/host.bin" host.bin; check_status "download" 0 $?
cmp -s host.bin "$host_file" || fail "download: the file differs"
[[ ! -e host.bin.tmp && ! -e host.bin.cfg && ! -e host.bin.lock ]] || fail "download: work files left"
get "$VTEST_HTTP/host.bin" host.bin; check_status "again" 0 $?
grep -q "complete already" err.txt || fail "again: not taken as complete"

# --checksum: a match, a mismatch (renamed to .bad), and an algorithm that
# this build has not.
sum=$(sha256sum "$host_file" | cut -c1-64)
get --checksum "sha256=$sum" "$VTEST_HTTP/host.bin" sum.bin; check_status "checksum match" 0 $?
for weak in md5 sha1; do
  sum=$(${weak}sum "$host_file" | cut -d' ' -f1)
  get --checksum "$weak=$sum" "$VTEST_HTTP/host.bin" "$weak.bin"; check_status "checksum $weak" 0 $?
done
get --checksum "sha512=$(printf '%0128d' 0)" "$VTEST_HTTP/host.bin" bad.bin; check_status "checksum mismatch" 15 $?
[[ -f bad.bin.bad && ! -e bad.bin ]] || fail "checksum mismatch: not renamed to bad.bin.bad"
get --checksum "sha224=$(printf '%056d' 0)" "$VTEST_HTTP/host.bin" none.bin; check_status "sha224" 1 $?
grep -q "cannot compute sha224" err.txt || fail "sha224: no reason given"
[[ ! -e none.bin && ! -e none.bin.tmp ]] || fail "sha224: a request was made"

# An OUTPUT name beyond ASCII reaches the file system as the user wrote it.
get -q "$VTEST_HTTP/host.bin" "dönüş ü.bin"; check_status "UTF-8 name" 0 $?
cmp -s "dönüş ü.bin" "$host_file" || fail "UTF-8 name: no such file, or it differs"

# --simple replaces an existing file only with an answer that succeeded.
echo old >simple.bin
get --simple "$VTEST_HTTP/no-such-file" simple.bin; check_status "simple 404" 8 $?
[[ $(cat simple.bin) == old ]] || fail "simple 404: the existing file was touched"
get --simple "$VTEST_HTTP/host.bin" simple.bin; check_status "simple" 0 $?
cmp -s simple.bin "$host_file" || fail "simple: the file differs"
ls -A | grep -q '^\.vantrel-get-' && fail "simple: a hidden file was left"

# Names from the URL that would be a path, a stream or a device on Windows.
for name in 'a%5Cb' 'x%3Ay' 'NUL.txt' 'com1' 'trailing.'; do
  get "$VTEST_HTTP/$name"; check_status "name $name" 1 $?
done
for made in 'a\b' b x 'x:y' NUL.txt com1 trailing. trailing; do
  [[ ! -e $made ]] || fail "unsafe names: $made was created"
done

# Ctrl-C during a slow download keeps the work files; the same command
# continues to the identical file.
timeout 60 wine "$exe" -n 2 -k 512K "$VTEST_HTTP/cross.bin" cross.bin 2>err.txt &
pid=$!
for _ in $(seq 100); do [[ -s cross.bin.cfg ]] && break; sleep 0.1; done
sleep 0.5
pkill -INT -f "^[^ ]*vantrel-get.exe -n 2 -k 512K" || fail "Ctrl-C: the program was not running"
wait "$pid"; check_status "Ctrl-C" 130 $?
[[ -f cross.bin.tmp && -f cross.bin.cfg && ! -e cross.bin ]] || fail "Ctrl-C: work files not kept"
get -q "$VTEST_HTTP/cross.bin" cross.bin; check_status "continue" 0 $?
cmp -s cross.bin "$VTEST_CROSS_FILE" || fail "continue: the file differs"

((failures == 0)) && echo "vantrel-get.exe ok"
exit $((failures > 0))
