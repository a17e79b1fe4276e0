#!/usr/bin/env bash
# The Debian package as `cpack -G DEB` makes it from a build tree: its files,
# its declared dependencies and shared libraries, lintian's verdict (no
# error), that apt can resolve it against Debian's packages, and that the
# extracted vantrel-get runs.
# Usage: package_test.sh BUILD_DIR VERSION LIBDIR MANPAGE(0|1)
set -euo pipefail
build=$1 version=$2 libdir=$3 manpage=$4

work=$(mktemp -d /tmp/vtest-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! (cd "$build" && cpack -G DEB -B "$work") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
debs=("$work"/vantrel_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { ls -l "$work" >&2; echo "FAIL: not one vantrel_*.deb" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control fields: the dependencies are those dpkg-shlibdeps found.
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == vantrel ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
depends=$(field Depends)
echo "Depends: $depends"
names=$(sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g' <<<"$depends")
# (libstdc++6 only where the build keeps the shared C++ runtime:
# VANTREL_STATIC_CXX links it into the modules.)
for dep in libcurl4 libc6; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep"
done
grep -q ' shlibs ' <<<"$info" || fail "no shlibs control file"
grep -q ' triggers ' <<<"$info" || fail "no triggers control file (ldconfig)"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs >"$work/shlibs"
major=${version%%.*}
for lib in libvantrel libpalisk; do
  grep -qx "$lib $major vantrel (= $version)" "$work/shlibs" || fail "shlibs lacks $lib $major"
done

# Exactly these files (directories aside): nothing of bench/, tests/, scripts/.
expected=(
  ./usr/bin/vantrel-get
  ./usr/include/vantrel/vantrel.h
  ./usr/include/palisk/palisk.h
  ./usr/$libdir/libvantrel.so ./usr/$libdir/libvantrel.so.$major ./usr/$libdir/libvantrel.so.$version
  ./usr/$libdir/libpalisk.so ./usr/$libdir/libpalisk.so.$major ./usr/$libdir/libpalisk.so.$version
  ./usr/$libdir/cmake/Vantrel/VantrelConfig.cmake
  ./usr/$libdir/cmake/Vantrel/VantrelConfigVersion.cmake
  ./usr/$libdir/cmake/Vantrel/VantrelTargets.cmake
  ./usr/$libdir/pkgconfig/vantrel.pc
  ./usr/share/doc/vantrel/copyright
  ./usr/share/doc/vantrel/changelog.gz
)
((manpage)) && expected+=(./usr/share/man/man1/vantrel-get.1.gz)
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/contents"
{ printf '%s\n' "${expected[@]}"; grep -x '\./usr/.*/cmake/Vantrel/VantrelTargets-.*\.cmake' "$work/contents"; } |
  sort >"$work/expected"
grep -qx '\./usr/.*/cmake/Vantrel/VantrelTargets-.*\.cmake' "$work/contents" || fail "no VantrelTargets-<config>.cmake"
diff -u "$work/expected" "$work/contents" || fail "the package's files differ from the expected ones (- expected, + found)"

# In the system library directory: no RPATH; vantrel.pc names /usr.
dpkg-deb -x "$deb" "$work/root"
for elf in usr/bin/vantrel-get "usr/$libdir/libvantrel.so.$version"; do
  if readelf -d "$work/root/$elf" | grep -Eq '\((RPATH|RUNPATH)\)'; then fail "$elf has an RPATH"; fi
done
grep -qx 'prefix=/usr' "$work/root/usr/$libdir/pkgconfig/vantrel.pc" || fail "vantrel.pc does not name /usr"

# The extracted program runs, with every library it needs found.
export LD_LIBRARY_PATH="$work/root/usr/$libdir"
if ldd "$work/root/usr/bin/vantrel-get" | grep -q 'not found'; then fail "unresolved libraries"; fi
out=$("$work/root/usr/bin/vantrel-get" --version) || fail "vantrel-get --version failed"
[[ $out == "vantrel-get $version" ]] || fail "vantrel-get --version says '$out'"
unset LD_LIBRARY_PATH

# apt resolves the package's dependencies (simulated: nothing is installed).
if ! apt-get -s -o Debug::NoLocking=1 install "$deb" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  fail "apt-get cannot install the package"
elif ! grep -q '^Inst vantrel ' "$work/apt.log"; then
  cat "$work/apt.log" >&2
  fail "apt-get would not install vantrel"
fi

if command -v lintian >/dev/null; then
  # Warnings that remain are those of one package holding both the library
  # and its development files (the names of its libraries, the .so links).
  if ! lintian --fail-on error "$deb"; then fail "lintian reports errors"; fi
else
  echo "lintian not installed: not run"
fi

if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "package test: ok"
