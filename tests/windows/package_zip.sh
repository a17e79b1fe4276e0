#!/usr/bin/env bash
# The Windows package (cpack -G ZIP) as a user gets it: unpacked into a
# directory of its own, it holds the DLLs, vantrel-get.exe, the headers and
# the import libraries; every module imports only the system's DLLs and the
# package's own; and vantrel-get.exe run from there downloads a file.
# Usage: package_zip.sh ZIP OBJDUMP
# Environment: VTEST_HTTP, VTEST_HOST_FILE (served at /host.bin, as a Windows path).
set -uo pipefail
zip=$1 objdump=$2
dir=$(mktemp -d /tmp/vzip-XXXXXX)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[[ -f $zip ]] || { echo "FAIL: no package $zip (scripts/windows makes it)"; exit 1; }
(cd "$dir" && cmake -E tar xf "$zip") || { echo "FAIL: cannot unpack $zip"; exit 1; }
top=$dir/$(basename "$zip" .zip)
for f in bin/vantrel.dll bin/palisk.dll bin/libcurl.dll bin/vantrel-get.exe lib/vantrel.lib lib/palisk.lib \
         include/vantrel/vantrel.h include/palisk/palisk.h share/doc/vantrel/copyright; do
  [[ -f $top/$f ]] || fail "the package has no $f"
done

# The system's DLLs (case as the linker writes them) and the package's own.
allowed=" KERNEL32.dll msvcrt.dll WS2_32.dll ADVAPI32.dll CRYPT32.dll bcrypt.dll SHELL32.dll vantrel.dll palisk.dll libcurl.dll "
for m in "$top"/bin/*.dll "$top"/bin/*.exe; do
  for needed in $("$objdump" -p "$m" | sed -n 's/.*DLL Name: //p'); do
    [[ $allowed == *" $needed "* ]] || fail "$(basename "$m") needs $needed, which is neither the system's nor in the package"
  done
done

host_file=${VTEST_HOST_FILE#Z:}
host_file=${host_file//\\//}
(cd "$dir" && timeout 60 wine "$top/bin/vantrel-get.exe" -q "$VTEST_HTTP/host.bin" got.bin) ||
  fail "vantrel-get.exe from the package failed"
cmp -s "$dir/got.bin" "$host_file" || fail "vantrel-get.exe from the package: the file differs"

((failures == 0)) && echo "package ok"
exit $((failures > 0))
