#!/bin/sh
# The test VM's init: loads the modules, binds the named test devices, views
# the host's / read-only through 9p with the guest's own kernel file systems
# over it, and runs tests/vm/guest.sh there. The host harness reads the
# console; it powers the VM off at the end whatever happened.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "vm-init: $*"; }
# Power off; should that fail, init's end panics the kernel, which ends QEMU
# (panic=-1 with -no-reboot).
finish() {
    sync
    poweroff -f
    exit 1
}

# The kernel hands unknown name=value words of its command line to init as
# environment: corvane_tree is the host's path of the read-write share,
# corvane_run the run's folder in it.
tree=${corvane_tree:-}
run=${corvane_run:-build/vm/run}
if [ -z "$tree" ]; then
    say "no corvane_tree on the kernel command line"
    finish
fi

# Modules in dependency order, each line "file [parameters]".
while read -r module params; do
    # shellcheck disable=SC2086
    insmod "/modules/$module" $params || say "insmod $module failed"
done </modules/order

mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot /newroot ||
    { say "cannot mount the host's root"; finish; }
# The host's /dev, /sys and /proc must never be reached through the share:
# without the guest's own over them nothing runs. securityfs shows the
# kernel's lockdown, which the library names when it is refused.
for fs in proc:proc sysfs:sys securityfs:sys/kernel/security devtmpfs:dev tmpfs:run tmpfs:tmp; do
    mount -t "${fs%%:*}" "${fs%%:*}" "/newroot/${fs#*:}" ||
        { say "cannot mount /${fs#*:}"; finish; }
done
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts && mount -t tmpfs tmpfs /newroot/dev/shm ||
    { say "cannot mount /dev/pts and /dev/shm"; finish; }
# The tree may lie under /tmp, now the guest's own: then its mount point is new.
mkdir -p "/newroot$tree" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 tree "/newroot$tree" ||
    { say "cannot mount the tree at $tree"; finish; }

# The serial boot's only console is the PCI port that keldro-cards must not
# take: should it take it, a writer to /dev/console would block for good, so
# all that follows writes to a file in the run's folder.
serial=no
grep -qw corvane_boot=serial /proc/cmdline && serial=yes
if [ $serial = yes ]; then
    exec >"/newroot$tree/$run/serial-guest.log" 2>&1 </dev/null
fi

# Only the named devices change driver: driver_override, then a probe. In
# address order on the root bus: the first edu and pci-testdev go to
# uio_pci_generic, the next two edu and the next pci-testdev to vfio-pci; the
# rest, and all behind the bridge, are left to keldro-cards' tests. The
# e1000e goes from its own driver to vfio-pci, for MSI-X.
bind() { # device folder, driver
    echo "$2" >"$1/driver_override"
    [ -e "$1/driver" ] && echo "${1##*/}" >"$1/driver/unbind"
    echo "${1##*/}" >/sys/bus/pci/drivers_probe
    driver=$(readlink "$1/driver")
    [ "${driver##*/}" = "$2" ] || say "cannot bind ${1##*/} to $2"
}
edu=0
testdev=0
for dev in /sys/bus/pci/devices/0000:00:*; do
    id="$(cat "$dev/vendor"):$(cat "$dev/device")"
    case $id in
    0x1234:0x11e8)
        edu=$((edu + 1))
        case $edu in
        1) bind "$dev" uio_pci_generic ;;
        2 | 3) bind "$dev" vfio-pci ;;
        esac
        ;;
    0x8086:0x10d3) bind "$dev" vfio-pci ;;
    0x1b36:0x0005)
        testdev=$((testdev + 1))
        case $testdev in
        1) bind "$dev" uio_pci_generic ;;
        2) bind "$dev" vfio-pci ;;
        esac
        ;;
    esac
done

# The virtio disk is swap, a use that bind must see.
if [ $serial = no ]; then
    mkswap /dev/vda >/dev/null && swapon /dev/vda || say "no swap on /dev/vda"
fi
# /etc writable for what the tests change there (driverctl's records in
# /etc/driverctl.d, mdadm's and iproute2's own files): the host's, read-only,
# under a tmpfs overlay, or a tmpfs on driverctl.d alone.
mkdir -p /overlay && mount -t tmpfs tmpfs /overlay && mkdir /overlay/etc /overlay/work &&
    mount -t overlay overlay -o lowerdir=/newroot/etc,upperdir=/overlay/etc,workdir=/overlay/work /newroot/etc ||
    say "no overlay on /etc"
# driverctl keeps its overrides in /etc/driverctl.d: a tmpfs there, should
# the overlay be missing. It loads drivers with /sbin/modprobe, which the
# host may lack and which could not find this kernel's modules anyway: the
# guest's own (tests/vm/modprobe.sh) in a /sbin (/usr/sbin where /sbin links
# there) of links to the host's.
mount -t tmpfs tmpfs /newroot/etc/driverctl.d || say "no /etc/driverctl.d (driverctl not installed)"
sbin=$(readlink -f /newroot/sbin)
mkdir -p /newroot/tmp/host-sbin && mount --bind "$sbin" /newroot/tmp/host-sbin &&
    mount -t tmpfs tmpfs "$sbin" || say "cannot put tmpfs over $sbin"
for program in /newroot/tmp/host-sbin/*; do
    ln -s "/tmp/host-sbin/${program##*/}" "$sbin/${program##*/}"
done
rm -f "$sbin/modprobe"
cp "/newroot$tree/tests/vm/modprobe.sh" "$sbin/modprobe" && chmod 755 "$sbin/modprobe" ||
    say "no modprobe for the guest"

chroot /newroot /bin/sh "$tree/tests/vm/guest.sh" "$tree" "$run"
say "guest.sh ended with $?"
finish
