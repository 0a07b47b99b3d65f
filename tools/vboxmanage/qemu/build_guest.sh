#!/usr/bin/env bash
# Builds the real Linux guest of the VirtualBox stand-in's QEMU mode from
# Debian packages: an uncompressed kernel (booted through its PVH entry,
# which spares TCG the slow decompression) and an initramfs with busybox, the
# virtio, 9p and floppy modules, /init and the reference guest program.
#
#   build_guest.sh OUT_DIR GUEST_PROGRAM
#
# Writes OUT_DIR/vmlinux and OUT_DIR/initrd.cpio.gz. The kernel package
# (about 70 MB, downloaded with `apt-get download`, never installed) and the
# extracted kernel are kept in OUT_DIR/cache, so a rebuild after a change of
# the guest program only packs the initramfs again (well under a second).
# Needs busybox-static (/bin/busybox), xz, gzip and dpkg-deb; exits 1 with a
# message when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: build_guest.sh OUT_DIR GUEST_PROGRAM" >&2; exit 64; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
prog=$2
cache="$out/cache"
mkdir -p "$cache"

die() { echo "build_guest.sh: $*" >&2; exit 1; }
[ -x "$prog" ] || die "no guest program at '$prog'"
file_is_static() { ! LC_ALL=C readelf -l "$1" 2>/dev/null | grep -q INTERP; }
busybox=/bin/busybox
[ -x $busybox ] && file_is_static $busybox ||
  die "no static busybox (apt-get install --no-install-recommends busybox-static)"
file_is_static "$prog" || die "'$prog' is not linked statically"
command -v xz >/dev/null || die "xz is missing"
command -v dpkg-deb >/dev/null || die "dpkg-deb is missing"

# The modules the guest needs, in load order; floppy has no dependencies.
# vboxguest and vboxsf are VirtualBox's shared folder, for the same guest on
# its bootable disk under VirtualBox (they find no device under QEMU).
mods="drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev
 drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci drivers/block/virtio_blk
 fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p drivers/block/floppy
 drivers/virt/vboxguest/vboxguest fs/vboxsf/vboxsf"

# The kernel: the version the metapackage points at (GW_GUEST_KERNEL names
# another). The generic kernel, not the cloud one: that has neither 9p nor
# the floppy driver.
kv=${GW_GUEST_KERNEL:-}
if [ -z "$kv" ] && [ -f "$cache/kernel-version" ]; then kv=$(cat "$cache/kernel-version"); fi
if [ -z "$kv" ]; then
  kv=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/.*Depends: linux-image-\(.*-amd64\)$/\1/p' | head -n1)
  [ -n "$kv" ] || die "cannot tell the kernel version (apt-cache depends linux-image-amd64)"
fi
kdir="$cache/$kv"
# "done" names the modules unpacked: a cache from a shorter list is redone.
if [ ! -f "$kdir/done" ] || [ "$(cat "$kdir/done")" != "$(echo $mods)" ]; then
  rm -rf "$kdir" && mkdir -p "$kdir"
  deb=$(ls "$cache"/linux-image-"${kv}"_*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    echo "build_guest.sh: downloading linux-image-$kv"
    # apt's warning about an unsandboxed download as root is harmless.
    (cd "$cache" && apt-get download -q "linux-image-$kv" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    deb=$(ls "$cache"/linux-image-"${kv}"_*.deb 2>/dev/null | head -n1 || true)
    [ -n "$deb" ] || die "apt-get download linux-image-$kv failed"
  fi
  paths="./boot/vmlinuz-$kv"
  for m in $mods; do paths="$paths ./lib/modules/$kv/kernel/$m.ko"; done
  # shellcheck disable=SC2086
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kdir" $paths ||
    die "the kernel package lacks a module (compressed modules? see the recipe)"
  # The xz payload of the bzImage is the ELF kernel with its PVH note.
  off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$kdir/boot/vmlinuz-$kv" | head -n1 | cut -d: -f1)
  [ -n "$off" ] || die "no xz payload in vmlinuz-$kv"
  tail -c +$((off + 1)) "$kdir/boot/vmlinuz-$kv" | xz -dcq --single-stream >"$kdir/vmlinux" || true
  [ -s "$kdir/vmlinux" ] || die "cannot unpack vmlinux from vmlinuz-$kv"
  echo "$kv" >"$cache/kernel-version"
  echo $mods >"$kdir/done"
  rm -f "$deb"  # 70 MB; what is needed of it is unpacked
fi

root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,lib/modules,proc,sys,dev,tmp,mnt}
cp $busybox "$root/bin/busybox"
cp "$prog" "$root/bin/guestwarden-guest"
strip "$root/bin/guestwarden-guest" 2>/dev/null || true  # its debug information is of no use there
for m in $mods; do cp "$kdir/lib/modules/$kv/kernel/$m.ko" "$root/lib/modules/"; done
cp "$here/init.sh" "$root/init"
chmod 755 "$root/init" "$root/bin/guestwarden-guest"
(cd "$root" && find . | $busybox cpio -o -H newc 2>/dev/null | gzip -6) >"$out/initrd.cpio.gz.tmp"
mv "$out/initrd.cpio.gz.tmp" "$out/initrd.cpio.gz"
ln -f "$kdir/vmlinux" "$out/vmlinux"  # 66 MB: a link, not a copy
echo "build_guest.sh: $out/vmlinux, $out/initrd.cpio.gz (kernel $kv)"
