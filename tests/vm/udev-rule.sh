#!/bin/sh
# In the test VM: the packaged udev rule, run by systemd-udevd itself, gives
# the keldro group the UIO node and sysfs files of edu while it is bound to
# uio_pci_generic, and takes them back when it is unbound, and gives it the
# VFIO group node of a device bound to vfio-pci. Only the packaged
# rule is loaded; the keldro group lives in a guest-side /etc/group.
tree=$1
fail() {
    echo "udev-rule: FAIL: $*"
    exit 1
}
# The edu bound to uio_pci_generic; the others belong to vfio-pci.
edu=
for dev in /sys/bus/pci/devices/*; do
    driver=$(readlink "$dev/driver")
    [ "$(cat "$dev/vendor"):$(cat "$dev/device")" = 0x1234:0x11e8 ] &&
        [ "${driver##*/}" = uio_pci_generic ] && edu=$dev && break
done
[ -n "$edu" ] || fail "no edu device bound to uio_pci_generic"
address=${edu##*/}

# The guest's own rules and group: empty folders over the system's rules,
# the packaged file in /run, and /etc/group with keldro added.
mkdir -p /run/udev/rules.d /tmp/no-rules || fail "no /run/udev"
cp "$tree/packaging/keldro-devices.rules" /run/udev/rules.d/70-keldro.rules || fail "no rule file"
for rules in /usr/lib/udev/rules.d /etc/udev/rules.d; do
    [ -d "$rules" ] && { mount --bind /tmp/no-rules "$rules" || fail "cannot hide $rules"; }
done
{ cat /etc/group && echo "keldro:x:4242:"; } >/tmp/group && mount --bind /tmp/group /etc/group ||
    fail "cannot add the keldro group"
# udevadm ignores requests in a chroot unless told this one is meant.
export SYSTEMD_IGNORE_CHROOT=1
/lib/systemd/systemd-udevd --debug >/tmp/udevd.log 2>&1 &
tries=0
until udevadm control --ping 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || fail "systemd-udevd did not start"
    sleep 0.1
done

# owner:group and octal mode of a file.
access() { stat -L -c '%U:%G %a' "$1"; }
expect() { # file, wanted
    got=$(access "$1")
    [ "$got" = "$2" ] || { tail -n 30 /tmp/udevd.log; fail "$1 is $got after $step, not $2"; }
    echo "udev-rule: $step: $1 $got"
}

step=unbind
echo "$address" >/sys/bus/pci/drivers/uio_pci_generic/unbind || fail "cannot unbind $address"
udevadm settle || fail "udevadm settle"
expect "$edu/config" "root:root 644"
expect "$edu/resource0" "root:root 600"

step=bind
echo "$address" >/sys/bus/pci/drivers/uio_pci_generic/bind || fail "cannot bind $address"
udevadm settle || fail "udevadm settle"
node=$(ls "$edu/uio" 2>/dev/null | head -n 1)
[ -n "$node" ] || fail "no UIO node after the bind"
expect "/dev/$node" "root:keldro 660"
expect "$edu/config" "root:keldro 664"
expect "$edu/resource0" "root:keldro 660"

step="second unbind"
echo "$address" >/sys/bus/pci/drivers/uio_pci_generic/unbind || fail "cannot unbind $address"
udevadm settle || fail "udevadm settle"
expect "$edu/config" "root:root 644"
expect "$edu/resource0" "root:root 600"

# A group node of a device bound to vfio-pci, made anew by binding the
# device again once udevd runs: it goes to the group too.
vfio=
for dev in /sys/bus/pci/devices/*; do
    driver=$(readlink "$dev/driver")
    [ "${driver##*/}" = vfio-pci ] && vfio=$dev && break
done
[ -n "$vfio" ] || fail "no device bound to vfio-pci"
group=$(readlink "$vfio/iommu_group")
group=${group##*/}
step="vfio-pci bind"
echo "${vfio##*/}" >/sys/bus/pci/drivers/vfio-pci/unbind || fail "cannot unbind ${vfio##*/}"
udevadm settle || fail "udevadm settle"
echo "${vfio##*/}" >/sys/bus/pci/drivers/vfio-pci/bind || fail "cannot bind ${vfio##*/}"
udevadm settle || fail "udevadm settle"
expect "/dev/vfio/$group" "root:keldro 660"

# Bound again for the tests that follow, and udevd gone so they run as before.
echo "$address" >/sys/bus/pci/drivers/uio_pci_generic/bind || fail "cannot bind $address again"
udevadm settle
udevadm control --exit
echo "udev-rule: passed"
