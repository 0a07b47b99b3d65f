#!/usr/bin/env bash
# Builds the release package as a project would (`cmake --workflow --preset
# release`, under umask 000) and checks the tarball as a host would receive it:
#   - it holds bin/guestwarden, bin/guestwarden-guest, the README, the guest's
#     README and INSTALL under share/doc/guestwarden/, and nothing of the
#     stand-ins, tests or examples; its directories are 0755 and its files
#     0644 or 0755 whatever the packager's umask;
#   - bin/guestwarden needs no shared library but the C library's own
#     (no libstdc++, no libgcc_s), and bin/guestwarden-guest none at all;
#   - bin/guestwarden needs glibc 2.31 or older (Debian 11, Ubuntu 20.04),
#     and INSTALL names the oldest glibc it needs, the same as the binary's
#     version-needs section (readelf -V) says;
#   - the unpacked bin/guestwarden runs with a bare environment: --help exits
#     0, and --version prints the package's version;
#   - unpacked into a Debian 11 root (tools/make_release_root.sh, made when
#     missing), bin/guestwarden --version and --check-host run there
#     (chroot as root, else through the root's dynamic loader), and with
#     --stand-ins a whole job (tools/run_sample_job.sh) runs the release's
#     bin/guestwarden with Debian 11's C library (through that root's dynamic
#     loader) under the stand-ins of that build's bin folder.
#
#   tests/release_package_test.sh [--stand-ins BIN] [TARBALL]   (default: build it)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "release_package_test: $*" >&2; exit 1; }

# The C library the release supports at the oldest (Debian 11, Ubuntu 20.04).
floor=2.31

stand_ins=""
tarball=""
while [ $# -gt 0 ]; do
  case "$1" in
    --stand-ins) stand_ins=$(realpath "$2"); shift 2 ;;
    *) tarball="$1"; shift ;;
  esac
done
# The Debian 11 root: made when missing, which needs root or sudo; without
# either the test is skipped (exit 77), saying why.
debian=$(tools/make_release_root.sh --print)
if [ ! -f "$debian/.guestwarden-release-root" ] && [ "$(id -u)" -ne 0 ] &&
  ! command -v sudo >/dev/null; then
  echo "release_package_test: skipped: no Debian 11 root in $debian, and making one" \
    "(tools/make_release_root.sh) needs root or sudo"
  exit 77
fi
tools/make_release_root.sh
explicit_tarball=$tarball
if [ -z "$tarball" ]; then
  # From a fresh configure, as on a fresh clone: a build folder configured
  # before would keep the compiler and C library it was first set up with.
  rm -rf build/release
  # A umask that would leave every directory world-writable.
  (umask 000 && cmake --workflow --preset release) >build_release.log 2>&1 ||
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

# Modes as stored in the tarball (`tar -x` as root keeps them).
bad_modes=$(tar tvzf "$tarball" | awk '
  $1 ~ /^d/ && $1 != "drwxr-xr-x" { print }
  $1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" { print }
  $1 !~ /^[-d]/ { print }')
[ -z "$bad_modes" ] || fail "entries of the tarball with other modes than 0755 (folders) and 0644 or 0755 (files):
$bad_modes"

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
if [ "$(printf '%s\n' "$highest" "$floor" | sort -V | tail -n 1)" != "$floor" ]; then
  fail "bin/guestwarden needs glibc $highest, above $floor (Debian 11, Ubuntu 20.04):
$(objdump -T "$top/bin/guestwarden" | grep -F "GLIBC_$highest" || true)"
fi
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

# In the Debian 11 root: the package unpacked there, run there.
inside=$(mktemp -d "$debian/tmp/gw_release.XXXXXX")
trap 'rm -rf "$work" "$inside"' EXIT
tar xzf "$tarball" -C "$inside"
program="${inside#"$debian"}/$name/bin/guestwarden"
loader=("$debian/lib64/ld-linux-x86-64.so.2" --library-path
  "$debian/lib/x86_64-linux-gnu:$debian/usr/lib/x86_64-linux-gnu")
chroot=$(PATH="$PATH:/usr/sbin:/sbin" command -v chroot || true)
in_debian() {
  if [ "$(id -u)" -eq 0 ] && [ -n "$chroot" ] && "$chroot" "$debian" /bin/true 2>/dev/null; then
    env -i PATH=/usr/bin:/bin "$chroot" "$debian" "$program" "$@"
  else
    env -i PATH=/usr/bin:/bin "${loader[@]}" "$debian$program" "$@"
  fi
}
debian_libc=$("${loader[@]}" "$debian/lib/x86_64-linux-gnu/libc.so.6" | head -n 1 || true)
[[ "$debian_libc" == *"GLIBC 2.31"* ]] || fail "the Debian 11 root $debian has another C library: $debian_libc"
version=$(in_debian --version) || fail "in Debian 11 ($debian_libc), bin/guestwarden --version exited with $?"
[ "$version" = "guestwarden $want" ] || fail "in Debian 11, bin/guestwarden --version printed '$version'"
set +e
check=$(in_debian --check-host 2>&1)
status=$?
set -e
# What the C++ runtime asks of the C library (random_device, threads,
# unwinding), built like the package's programs, at work there.
if [ -z "$explicit_tarball" ]; then
  cp build/release/bin/libc_floor_probe "$inside/"
  probe=$(env -i PATH=/usr/bin:/bin "${loader[@]}" "$inside/libc_floor_probe" 2>&1) ||
    fail "in Debian 11, libc_floor_probe failed: $probe"
  [ "$probe" = "libc floor ok" ] || fail "in Debian 11, libc_floor_probe printed: $probe"
fi
# No VirtualBox there: one problem (exit 1), said in its words.
[ $status = 1 ] || fail "in Debian 11, bin/guestwarden --check-host exited with $status: $check"
[[ "$check" == *"problem VBoxManage"* && "$check" == *"result: "* ]] ||
  fail "in Debian 11, bin/guestwarden --check-host printed: $check"

# A whole job of the release's program with Debian 11's C library, under
# this machine's stand-ins (run as they are).
if [ -n "$stand_ins" ]; then
  jobbin="$work/job-bin"
  mkdir -p "$jobbin/bin"
  ln -s "$stand_ins/VBoxManage" "$jobbin/bin/VBoxManage"
  ln -s "$stand_ins/kelvo-client-sim" "$jobbin/bin/kelvo-client-sim"
  runs="$work/debian-runs"
  printf -v start_it '%q ' "${loader[@]}" "$debian$program"
  printf '#!/bin/bash\necho run >>%q\nexec %s"$@"\n' "$runs" "$start_it" >"$jobbin/bin/guestwarden"
  chmod 0755 "$jobbin/bin/guestwarden"
  job_out="$work/job.txt"
  tools/run_sample_job.sh --build-dir "$jobbin" --clean >"$job_out" 2>&1 ||
    fail "the sample job with Debian 11's C library failed:
$(cat "$job_out")"
  [ -s "$runs" ] || fail "the sample job did not run the release's program: $(cat "$job_out")"
  if grep -qF '[ ]' "$job_out"; then
    fail "the sample job with Debian 11's C library: $(cat "$job_out")"
  fi
fi
echo "release_package_test: $name ok (needs glibc $highest; ran in Debian 11, $debian_libc)"
