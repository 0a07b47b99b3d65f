#!/usr/bin/env bash
# Makes the build root of the release package: a minimal Debian 11
# ("bullseye") with its C library's development files (glibc 2.31), made with
# debootstrap from Debian's archive. The release preset compiles and links
# against it as a sysroot with this machine's compiler (so C++20 and its
# static C++ runtime stay), which keeps the package's programs to what glibc
# 2.31 offers: they run on Debian 11, Ubuntu 20.04 and everything newer. The
# release test also runs the package inside it, under Debian 11's C library.
#
#   tools/make_release_root.sh [--print]
#
# The root goes to $GW_RELEASE_ROOT, by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/guestwarden/debian11-root, outside the
# clone so that every clone and CI run shares it. Nothing happens when it is
# there and complete (its stamp file names this script's layout version).
# --print only prints where it is (or would be). Needs root for debootstrap
# (sudo when not root) and installs debootstrap when it is missing
# (tools/setup.sh --release). About 35 s and 155 MB on a fresh machine.
set -euo pipefail

# Bumped whenever the root's contents below change, so old roots are remade.
layout=1
root=${GW_RELEASE_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/guestwarden/debian11-root}
stamp="$root/.guestwarden-release-root"

case "${1:-}" in
  --print) echo "$root"; exit 0 ;;
  "") ;;
  # The comment block at the top of this file, without its "# ".
  -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
  *) echo "make_release_root.sh: unknown option '$1' (see --help)" >&2; exit 64 ;;
esac

# One maker at a time (two test runs at once): the second waits and then
# finds the root made.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "layout $layout" ]; then
  exit 0
fi

# debootstrap itself (tools/setup.sh says what it installs).
"$(dirname "$0")/setup.sh" --release
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
PATH="$PATH:/usr/sbin:/sbin"

echo "make_release_root.sh: making the Debian 11 build root in $root"
start=$(date +%s)
# Made beside its final place and moved there when complete: an interrupted
# run leaves no half root that looks usable.
tmp=$(mktemp -d "$root.new.XXXXXX")
trap '"${sudo_cmd[@]}" rm -rf "$tmp"' EXIT
"${sudo_cmd[@]}" debootstrap --variant=minbase --include=libc6-dev bullseye "$tmp" \
  "${GW_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$tmp.log" 2>&1 || {
  tail -n 30 "$tmp.log" >&2
  rm -f "$tmp.log"
  echo "make_release_root.sh: debootstrap failed" >&2
  exit 1
}
rm -f "$tmp.log"
# The linker looks for what the C library's scripts and links name inside
# the sysroot, but an absolute link (/lib64/ld-linux-x86-64.so.2 ->
# /lib/x86_64-linux-gnu/ld-2.31.so) would lead it to this machine's files:
# every absolute link among the libraries becomes a relative one.
"${sudo_cmd[@]}" find "$tmp/usr/lib64" "$tmp/usr/lib/x86_64-linux-gnu" -maxdepth 1 -type l \
  -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  "${sudo_cmd[@]}" ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$tmp$target")" "$link"
done
# Unused by a build and a few --version runs; 70 MB less to keep.
"${sudo_cmd[@]}" rm -rf "$tmp/var/cache/apt/archives/"*.deb "$tmp/usr/share/doc" \
  "$tmp/usr/share/locale" "$tmp/usr/share/man"
echo "layout $layout" | "${sudo_cmd[@]}" tee "$tmp/.guestwarden-release-root" >/dev/null
"${sudo_cmd[@]}" rm -rf "$root"
"${sudo_cmd[@]}" mv "$tmp" "$root"
"${sudo_cmd[@]}" chmod 0755 "$root"
trap - EXIT
echo "make_release_root.sh: done in $(($(date +%s) - start)) s ($(du -sh "$root" | cut -f1))"
