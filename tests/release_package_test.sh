#!/usr/bin/env bash
# Builds the release package as a project would (`cmake --workflow --preset
# release`) and checks the tarball as a host would receive it:
#   - it holds bin/guestwarden, bin/guestwarden-guest, the README, the guest's
#     README and INSTALL under share/doc/guestwarden/, and nothing of the
#     stand-ins, tests or examples;
#   - bin/guestwarden needs no shared library but the C library's own
#     (no libstdc++, no libgcc_s), and bin/guestwarden-guest none at all;
#   - INSTALL names the oldest glibc the program needs, the same as the
#     binary's version-needs section (readelf -V) says;
#   - the unpacked bin/guestwarden runs with a bare environment: --help exits
#     0, and --version prints the package's version.
#
#   tests/release_package_test.sh [TARBALL]   (default: build it)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "release_package_test: $*" >&2; exit 1; }

tarball=${1:-}
if [ -z "$tarball" ]; then
  cmake --workflow --preset release >build_release.log 2>&1 ||
    { cat build_release.log >&2; rm -f build_release.log; fail "the release workflow failed"; }
  rm -f build_release.log
  tarball=$(ls build/release/package/guestwarden-*-linux-x86_64.tar.gz)
fi
[ -f "$tarball" ] || fail "no tarball $tarball"
name=$(basename "$tarball" .tar.gz)
[[ "$name" =~ ^guestwarden-[0-9]+\.[0-9]+\.[0-9]+-linux-x86_64$ ]] || fail "badly named: $name"

work=$(mktemp -d "${TMPDIR:-/tmp}/gw_release.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar xzf "$tarball" -C "$work"
top="$work/$name"
[ -d "$top" ] || fail "the tarball has no top folder $name"

# Exactly these files (the references in docs/ are whichever exist).
expected=$(
  {
    printf '%s\n' bin/guestwarden bin/guestwarden-guest share/doc/guestwarden/README.md \
      share/doc/guestwarden/INSTALL share/doc/guestwarden/guest/README.md
    for f in docs/*.md; do if [ -f "$f" ]; then echo "share/doc/guestwarden/$f"; fi; done
  } | sort)
got=$(cd "$top" && find . -type f | sed 's|^\./||' | sort)
[ "$got" = "$expected" ] || fail "files in the tarball:
$got
expected:
$expected"
cmp -s README.md "$top/share/doc/guestwarden/README.md" || fail "README.md differs"

# Dynamic dependencies.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
for lib in $(needed "$top/bin/guestwarden"); do
  case "$lib" in
    libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2 | libpthread.so.0 | libdl.so.2 | librt.so.1) ;;
    *) fail "bin/guestwarden needs $lib (only the C library's are allowed)" ;;
  esac
done
needed "$top/bin/guestwarden" | grep -qx libc.so.6 || fail "bin/guestwarden is not linked as expected"
[ -z "$(needed "$top/bin/guestwarden-guest")" ] || fail "bin/guestwarden-guest is not static"
if readelf -l "$top/bin/guestwarden-guest" | grep -q 'INTERP'; then
  fail "bin/guestwarden-guest asks for a dynamic loader"
fi

# The glibc INSTALL names, against the binary's own version needs.
highest=$(readelf -V -W "$top/bin/guestwarden" | grep -o 'GLIBC_[0-9][0-9.]*' |
  sed 's/GLIBC_//' | sort -uV | tail -n 1)
[ -n "$highest" ] || fail "no GLIBC version needs in bin/guestwarden"
grep -q "glibc) $highest or newer" "$top/share/doc/guestwarden/INSTALL" ||
  fail "INSTALL does not name glibc $highest: $(grep -i glibc "$top/share/doc/guestwarden/INSTALL")"

# The program runs from the unpacked tarball, with nothing of the build.
run() { (cd "$work" && env -i PATH=/usr/bin:/bin "$top/bin/guestwarden" "$@"); }
help=$(run --help) || fail "bin/guestwarden --help exited with $?"
[[ "$help" == *--check-host* ]] || fail "bin/guestwarden --help printed: $help"
version=$(run --version) || fail "bin/guestwarden --version exited with $?"
# The program's version is the package's.
want=${name#guestwarden-}
want=${want%-linux-x86_64}
[ "$version" = "guestwarden $want" ] || fail "bin/guestwarden --version printed '$version', not 'guestwarden $want'"
# Neither wrote anything where it ran.
[ "$(ls -A "$work")" = "$name" ] || fail "the program wrote into its folder: $(ls -A "$work")"
echo "release_package_test: $name ok (glibc $highest)"
