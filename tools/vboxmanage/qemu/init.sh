#!/bin/busybox sh
# /init of the stand-in's QEMU guest: loads the modules for virtio disks, the
# 9p shared folder, the floppy drive and VirtualBox's shared folder (for the
# same guest on its bootable disk under VirtualBox), makes the device nodes, runs the
# guest program with the arguments the kernel command line gives after "--"
# and powers off when it ends. The VM process names the exchange image's
# device in GW_FLOPPY (a kernel parameter the kernel hands on as an
# environment variable).
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_blk \
         netfs fscache 9pnet 9pnet_virtio 9p floppy vboxguest vboxsf; do
  insmod /lib/modules/$m.ko 2>/dev/null || echo "init: cannot load $m"
done
# A second node of the first floppy drive (1.44 MB format): opening it makes
# the floppy driver drop its track buffer (see the guest program's README).
[ -e /dev/fd0u1440 ] || mknod /dev/fd0u1440 b 2 28
mkdir -p /mnt/shared
echo "init: starting guestwarden-guest $*"
/bin/guestwarden-guest --floppy "${GW_FLOPPY:-/dev/fd0}" --shared /mnt/shared --mount-9p shared "$@"
echo "init: guestwarden-guest exited with $?"
sync
poweroff -f
