#!/usr/bin/env bash
# Makes a bootable disk image of the reference guest, the job package's
# vm_image.vdi for either hypervisor: one FAT file system (no partition
# table) with syslinux in its boot sector, the kernel and the initramfs that
# tools/vboxmanage/qemu/build_guest.sh made, and a syslinux.cfg that boots
# them with the console on the first serial port. Everything is written into
# a plain file with mtools: no loop mount, no root.
#
#   make_boot_disk.sh GUEST_DIR OUT.vdi [GUEST_ARGUMENT]...
#
# GUEST_DIR is build_guest.sh's output folder (initrd.cpio.gz, and the
# bzImage under cache/<kernel>/boot/: syslinux cannot boot the bare vmlinux).
# The guest arguments go to guestwarden-guest after the kernel's "--"; the
# default is a 45-second job with progress, a trickle every 10 s and the
# floppy context. Needs mkfs.fat (dosfstools), mcopy (mtools), syslinux and
# qemu-img; exits 1 with a message when something is missing.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: make_boot_disk.sh GUEST_DIR OUT.vdi [GUEST_ARGUMENT]..." >&2; exit 64; }
guest=$(cd "$1" && pwd)
out=$2
shift 2
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--seconds 45 --interval 1 --trickle guest_trickle.xml
  --trickle-every 10 --context-wait 10)

die() { echo "make_boot_disk.sh: $*" >&2; exit 1; }
for tool in mkfs.fat:dosfstools mcopy:mtools syslinux:syslinux qemu-img:qemu-utils; do
  command -v "${tool%%:*}" >/dev/null ||
    die "${tool%%:*} is missing (apt-get install --no-install-recommends ${tool#*:})"
done
[ -f "$guest/initrd.cpio.gz" ] || die "no initrd.cpio.gz in '$guest' (run build_guest.sh first)"
kv=$(cat "$guest/cache/kernel-version" 2>/dev/null || true)
kernel="$guest/cache/$kv/boot/vmlinuz-$kv"
[ -n "$kv" ] && [ -f "$kernel" ] || die "no kernel in '$guest/cache' (run build_guest.sh first)"

work=$(mktemp -d "${TMPDIR:-/tmp}/gw_boot_disk.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The arguments as one line; syslinux hands APPEND to the kernel as it
# stands. initrd= comes first: syslinux's own INITRD keyword would append it
# after "--", among the guest program's arguments.
append="initrd=initrd.gz console=ttyS0 quiet panic=-1 GW_FLOPPY=/dev/fd0 --"
for a in "${args[@]}"; do
  case "$a" in
    '') append="$append \"\"" ;;
    *[[:space:]]*) die "guest argument '$a' has a space (the kernel splits on spaces)" ;;
    *) append="$append $a" ;;
  esac
done
cat >"$work/syslinux.cfg" <<EOF
DEFAULT linux
PROMPT 0
TIMEOUT 0
LABEL linux
  KERNEL vmlinuz
  APPEND $append
EOF

img="$work/boot.img"
truncate -s 24M "$img"
mkfs.fat -n GWBOOT "$img" >/dev/null
syslinux --install "$img"
mcopy -i "$img" "$kernel" ::vmlinuz
mcopy -i "$img" "$guest/initrd.cpio.gz" ::initrd.gz
mcopy -i "$img" "$work/syslinux.cfg" ::syslinux.cfg
mkdir -p "$(dirname "$out")"
qemu-img convert -f raw -O vdi "$img" "$out.tmp"
mv "$out.tmp" "$out"
echo "make_boot_disk.sh: $out (kernel $kv; APPEND $append)"
