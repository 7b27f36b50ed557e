#!/bin/bash
# Boots a Debian kernel under QEMU (TCG) with emulated test devices (four
# edu, pci-testdev, i6300esb, softdog) behind an emulated IOMMU, and runs the
# VM test programs of the given builds inside it, against those devices,
# through the guest's own kernel. The first edu and pci-testdev are bound to
# uio_pci_generic, the next two edu and the second pci-testdev to vfio-pci,
# the fourth edu to nothing (tests/vm/init.sh). For keldro-cards: a PCI
# bridge with an edu and a virtio-rng (virtio-pci) behind it, one IOMMU group,
# a virtio disk the guest uses as swap. An e1000e, for MSI-X, which edu
# lacks: its own driver loads in the guest, and init moves it to vfio-pci.
# And what its in-use cases are built on: more virtio disks, an NVMe
# controller in a subsystem, two e1000 NICs.
# The host's / is the guest's root, read-only over 9p, so the host-built
# programs run unchanged; the tree is shared read-write for the results.
# A second boot, with the kernel in lockdown as under Secure Boot, runs the
# first build's window on the VFIO cards, which must work as before, and on
# the edu of uio_pci_generic, which the kernel must refuse, the library
# saying why.
# A third boot, short, has a pci-serial port for its only console, which
# keldro-cards must refuse to take.
# A fourth, short, lets the i6300esb restart the guest (QEMU resets it), so
# that the restarted guest sees the watchdog named as the last restart.
#
#   tests/vm/run-vm.sh build/port-x64 build/bar-x64 ...
#
# Exit status: 0 all passed, 1 a failure, 77 skipped (QEMU cannot run here;
# under CI=true that is a failure instead). Nothing here touches the host's
# devices: the tests run in the guest only.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
tree=$PWD
vm=$tree/build/vm
# CORVANE_VM_RUN names a run of its own (its logs in build/vm/run-NAME), so
# that runs side by side keep apart; the test command's is build/vm/run.
run=$vm/run${CORVANE_VM_RUN:+-$CORVANE_VM_RUN}
case ${CORVANE_VM_RUN:-} in *[!A-Za-z0-9_-]*) echo "vm: bad CORVANE_VM_RUN" >&2; exit 2 ;; esac

skip() {
    if [ "${CI:-}" = true ]; then
        echo "vm: cannot run the VM tests: $* (a skip under CI is a failure)"
        exit 1
    fi
    echo "vm: SKIPPED, the VM tests did not run: $*"
    exit 77
}

[ $# -gt 0 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
case $tree in *[[:space:]]*) skip "the tree's path $tree holds white space" ;; esac
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
builds=()
for build in "$@"; do
    build=$(cd "$build" 2>/dev/null && pwd) || { echo "vm: no build $build" >&2; exit 1; }
    case $build in "$tree"/*) ;; *) echo "vm: $build is not inside $tree" >&2; exit 1 ;; esac
    builds+=("$build")
done

# The kernel: Debian's linux-image-amd64, unpacked into build/vm (never
# installed), kept for the next run. The stamp lists the module folders
# unpacked: a kernel unpacked before a folder was added here is unpacked again.
kernel=$vm/kernel
folders="drivers/virtio drivers/block drivers/uio drivers/watchdog drivers/vfio drivers/pci/pci-stub.ko virt/lib fs net/9p \
    drivers/md drivers/nvme/host drivers/net/bonding drivers/net/ethernet/intel/e1000 lib crypto block net/tls"
# The e1000e's own driver, which has it until init binds it to vfio-pci.
folders="$folders drivers/net/ethernet/intel/e1000e"
if [ ! -s "$kernel/vmlinux" ] || [ ! -s "$kernel/modules-dir" ] ||
    [ "$(cat "$kernel/unpacked" 2>/dev/null)" != "$folders" ]; then
    rm -rf "$kernel" && mkdir -p "$kernel/root" || exit 1
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
    [ -n "$package" ] || skip "apt knows no linux-image-amd64"
    deb=$(ls /var/cache/apt/archives/"${package}"_*_amd64.deb "$vm"/"${package}"_*_amd64.deb 2>/dev/null | tail -n 1)
    if [ -z "$deb" ]; then
        echo "vm: downloading $package"
        (cd "$vm" && apt-get download -q "$package") || skip "cannot download $package"
        deb=$(ls "$vm"/"${package}"_*_amd64.deb | tail -n 1)
    fi
    echo "vm: unpacking $(basename "$deb")"
    patterns=()
    for folder in $folders; do
        patterns+=("./lib/modules/*/kernel/$folder")
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kernel/root" --wildcards \
        './boot/vmlinuz-*' './lib/modules/*/modules.builtin' "${patterns[@]}" ||
        skip "cannot unpack $deb"
    # Booting the ELF image directly saves the guest its slow decompression
    # under TCG: the bzImage holds it xz-compressed after its setup code.
    bzimage=$(ls "$kernel"/root/boot/vmlinuz-* | head -n 1)
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$bzimage" | head -n 1 | cut -d: -f1)
    [ -n "$offset" ] || skip "no xz payload in $bzimage"
    tail -c +$((offset + 1)) "$bzimage" | xz -dc >"$kernel/vmlinux" 2>/dev/null
    # xz complains about the bytes after the payload; the image must be ELF.
    [ "$(head -c 4 "$kernel/vmlinux" | od -An -c | tr -d ' ')" = '177ELF' ] ||
        skip "no ELF kernel in $bzimage"
    ls -d "$kernel"/root/lib/modules/* | head -n 1 >"$kernel/modules-dir"
    echo "$folders" >"$kernel/unpacked"
fi
modules=$(cat "$kernel/modules-dir")

# The initramfs: static busybox, the init, and the modules in load order,
# each after what it depends on (read from the module's own modinfo).
initramfs=$run-initramfs
rm -rf "$initramfs" && mkdir -p "$initramfs/bin" "$initramfs/modules" || exit 1
cp /bin/busybox "$initramfs/bin/busybox" && ln -s busybox "$initramfs/bin/sh" && cp tests/vm/init.sh "$initramfs/init" &&
    chmod 755 "$initramfs/init" || exit 1
[ "$(file -b /bin/busybox | grep -c 'statically linked')" = 1 ] || skip "/bin/busybox is not static"
declare -A loaded=()
add_module() { # name, parameters...
    local name=${1//-/_} file dependency
    shift
    [ -z "${loaded[$name]:-}" ] || return 0
    loaded[$name]=1
    file=$(find "$modules/kernel" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n 1)
    if [ -z "$file" ]; then
        grep -q "/${name}.ko\$" "$modules/modules.builtin" && return 0
        echo "vm: no module $name" >&2
        return 1
    fi
    for dependency in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
        add_module "$dependency" || return 1
    done
    cp "$file" "$initramfs/modules/" && echo "$(basename "$file") $*" >>"$initramfs/modules/order"
}
: >"$initramfs/modules/order"
# overlay for a writable /etc (init.sh). The last line: what keldro-cards'
# in-use cases build on (CardsTest.cpp); crc32c before the file systems,
# which ask for it by name and find no modprobe in the initramfs.
for module in virtio_pci virtio_blk 9pnet_virtio 9p uio_pci_generic vfio_iommu_type1 vfio_pci pci_stub i6300esb \
    "softdog soft_noboot=1" e1000e overlay \
    crc32c_generic btrfs ext4 loop raid1 "nvme_core multipath=Y" nvme "bonding max_bonds=0" e1000; do
    # shellcheck disable=SC2086
    add_module $module || skip "module $module missing from the kernel package"
done
(cd "$initramfs" && find . | cpio -o -H newc --quiet >"$initramfs.cpio") || exit 1

rm -rf "$run" && mkdir -p "$run" || exit 1
printf '%s\n' "${builds[@]}" >"$run/plan"
# The guest's swap disk: sparse, so it costs nothing until the guest swaps.
truncate -s 16M "$run/swap.img" || exit 1

# The guest's console lines, timestamped on the host's clock as they arrive.
# A line "vm-qmp: COMMAND" is a QMP command the guest asks of QEMU (the
# e1000e's link set down and up, an interrupt from outside for keldro-cards
# wait): it goes to QEMU's monitor.
stamp() { # log, QMP input
    local line
    while IFS= read -r line; do
        line=${line%$'\r'}
        printf '%s %s\n' "$EPOCHREALTIME" "$line" >>"$1"
        printf '%s\n' "$line"
        case $line in 'vm-qmp: {'*) printf '%s\n' "${line#vm-qmp: }" >"$2" ;; esac
    done
}

# The devices of the normal and the lockdown boot. q35 for QEMU's IOMMU,
# listed before the devices it serves, so that vfio-pci can take edu. The
# bridge has no hot-plug controller (shpc=off), so no driver takes it and its
# group can be viable. (QEMU's options are comma lists, not array elements.)
# shellcheck disable=SC2054
devices=(
    -serial stdio -device intel-iommu
    -device edu -device pci-testdev -device i6300esb -action watchdog=none
    -device edu -device edu -device pci-testdev
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot
    -fsdev local,id=tree,path="$tree",security_model=none,multidevs=remap
    -device virtio-9p-pci,fsdev=tree,mount_tag=tree
    -device edu
    -device pci-bridge,id=bridge,chassis_nr=1,shpc=off
    -device edu,bus=bridge,addr=1 -device virtio-rng-pci,bus=bridge,addr=2
    -drive if=none,id=swap,format=raw,file="$run/swap.img" -device virtio-blk-pci,drive=swap
    -device e1000e,id=msixnic
)
# What keldro-cards bind must find in use, and its controls (CardsTest.cpp
# builds each case on them, found by serial number or MAC address): a virtio
# disk each for a btrfs, a loop device, two RAID1 members, a holding process
# and the idle control; an NVMe controller in a subsystem, so that its
# namespace hangs under the subsystem (native multipath); two NICs, for a
# bond and another network namespace.
for disk in btrfs loop md-a md-b held idle; do
    truncate -s 128M "$run/$disk.img" || exit 1
    devices+=(-drive "if=none,id=$disk,format=raw,file=$run/$disk.img"
        -device "virtio-blk-pci,drive=$disk,serial=corvane-$disk")
done
truncate -s 64M "$run/nvme.img" || exit 1
# shellcheck disable=SC2054
devices+=(-device nvme-subsys,id=nvme-subsys,nqn=corvane
    -device nvme,id=nvme,serial=corvane-nvme,subsys=nvme-subsys
    -drive if=none,id=nvme-ns,format=raw,file="$run/nvme.img" -device nvme-ns,drive=nvme-ns,bus=nvme
    -device e1000,mac=52:54:00:c0:4a:01 -device e1000,mac=52:54:00:c0:4a:02)

# The boot whose only console is a PCI serial port: the kernel keeps one
# serial console, so it cannot be the normal boot's. Its output goes to a
# file, not the console, which bind must not take but might. (boot reads it
# by name.)
# shellcheck disable=SC2034,SC2054
serial_devices=(
    -device intel-iommu
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot
    -fsdev local,id=tree,path="$tree",security_model=none,multidevs=remap
    -device virtio-9p-pci,fsdev=tree,mount_tag=tree
    -chardev stdio,id=port -device pci-serial,chardev=port
)

# One boot of the guest: its console in RUN/NAMEconsole.log, QEMU's QMP
# messages (the WATCHDOG event's time) in RUN/NAMEqmp.log, both on the host's
# clock.
boot() { # name ("", "lockdown-" or "serial-"), what it runs, devices array, kernel command line words...
    local name=$1 what=$2 started status reader
    local -n its=$3
    shift 3
    mkfifo "$run/${name}qmp.in" "$run/${name}qmp.out" || return 1
    (
        exec 6<"$run/${name}qmp.out" 7>"$run/${name}qmp.in"
        while IFS= read -r line <&6; do
            printf '%s %s\n' "$EPOCHREALTIME" "$line"
            case $line in *'"QMP"'*) echo '{"execute": "qmp_capabilities"}' >&7 ;; esac
        done
    ) >"$run/${name}qmp.log" &
    reader=$!
    echo "vm: booting $(basename "$modules") for $what"
    started=$EPOCHREALTIME
    # The restart boot (below) sets these: a guest reset restarts it.
    # shellcheck disable=SC2086
    timeout -k 10 "${boot_timeout:-${CORVANE_VM_TIMEOUT:-900}}" qemu-system-x86_64 \
        -machine q35 -m 256 -nodefaults -display none ${boot_actions--no-reboot} \
        -kernel "$kernel/vmlinux" -initrd "$initramfs.cpio" \
        -append "console=ttyS0 panic=-1 loglevel=4 intel_iommu=on corvane_vm_guest=1 corvane_tree=$tree corvane_run=${run#"$tree"/} $*" \
        "${its[@]}" \
        -chardev pipe,id=qmp,path="$run/${name}qmp" -mon chardev=qmp,mode=control \
        </dev/null 2>&1 | stamp "$run/${name}console.log" "$run/${name}qmp.in"
    status=${PIPESTATUS[0]}
    wait "$reader" 2>/dev/null
    awk -v s="$started" -v e="$EPOCHREALTIME" -v q="$status" 'BEGIN { printf "vm: QEMU ended with %s after %.0f s\n", q, e - s }'
}

# CORVANE_VM_SOAK=SECONDS: one boot that runs only the soak, each kind for
# that long, at CORVANE_SOAK_RATE interrupts a second (bench/vm_soak.sh).
soak=${CORVANE_VM_SOAK:-}
rate=${CORVANE_SOAK_RATE:-1000}
case $soak$rate in *[!0-9]*) echo "vm: bad CORVANE_VM_SOAK or CORVANE_SOAK_RATE" >&2; exit 2 ;; esac
if [ -n "$soak" ]; then
    boot "" "the soak of ${builds[*]#"$tree"/}, $soak s per kind" devices \
        corvane_soak_seconds="$soak" corvane_soak_rate="$rate"
    grep -a 'vm-soak:' "$run/console.log" | cut -d' ' -f2-
    result=$(grep -a 'CORVANE-VM RESULT' "$run/console.log" | tail -n 1)
    [[ $result =~ passed=([1-9][0-9]*)\ failed=0 ]] || { echo "vm: FAILED: the soak (${result:-no result line})"; exit 1; }
    echo "vm: the soak passed"
    exit 0
fi

boot "" "${builds[*]#"$tree"/}" devices
# lockdown=integrity is what Secure Boot gives: no mapping of a memory BAR's
# resourceN, no write to an I/O BAR's resourceN or to config, even for root.
boot lockdown- "${builds[0]#"$tree"/} in lockdown" devices lockdown=integrity corvane_boot=lockdown
boot serial- "${builds[0]#"$tree"/} on a PCI serial console" serial_devices corvane_boot=serial
# --- The watchdog's own restart (the machine's last restart named) ---
# One boot the i6300esb restarts: QEMU resets the guest when it runs out,
# and keeps the device's "previous reboot" flag through the reset, which the
# driver reports as bootstatus WDIOF_CARDRESET. The guest lets keldro-cards'
# timing test run out there, then, booted again, checks what list and
# watchdog status say. Short: a guest that loops restarting ends soon.
# The later -action overrides the normal boot's watchdog=none.
# shellcheck disable=SC2034
restart_devices=("${devices[@]}" -action watchdog=reset)
boot_actions="" boot_timeout=${CORVANE_VM_RESTART_TIMEOUT:-300} \
    boot restart- "${builds[0]#"$tree"/}, restarted by the i6300esb" restart_devices corvane_boot=restart
# --- end of the watchdog's own restart ---

# QEMU exits 0 on power-off whatever the tests did: the result lines decide.
passed=0 bad=0
outcome() { # console log, boot
    local result
    result=$(grep -a 'CORVANE-VM RESULT' "$1" | tail -n 1)
    if [[ ! $result =~ passed=([0-9]+)\ failed=([0-9]+) ]]; then
        echo "vm: FAILED: no result line from the guest ($2)"
        return 1
    fi
    if [ "${BASH_REMATCH[2]}" -ne 0 ] || [ "${BASH_REMATCH[1]}" -eq 0 ]; then
        echo "vm: FAILED: ${BASH_REMATCH[1]} passed, ${BASH_REMATCH[2]} failed ($2)"
        return 1
    fi
    passed=$((passed + BASH_REMATCH[1]))
}
outcome "$run/console.log" "normal boot" || bad=1
outcome "$run/lockdown-console.log" "lockdown boot" || bad=1
# The serial boot writes its results to a file: its console is the port under test.
outcome "$run/serial-guest.log" "PCI serial console boot" || bad=1
outcome "$run/restart-console.log" "restart boot" || bad=1
# The refusal on the program's stderr, lockdown named, as a user would see it.
if grep -aq 'libKELDRO: .*: cannot map .*/resource0: .*the kernel is in lockdown' \
    "$run/lockdown-console.log"; then
    echo "vm: lockdown: the library named the lockdown on stderr"
else
    echo "vm: FAILED: lockdown: no refusal naming the lockdown on stderr"
    bad=1
fi

# The watchdog checks read the normal boot only: the lockdown boot runs no
# watchdog. The window's "Watchdog timed out." against QEMU's WATCHDOG event,
# both on the host's clock: each within 250 ms of an event.
awk '
    FNR == NR { if ($0 ~ /"event": *"WATCHDOG"/) event[events++] = $1; next }
    /vm-watchdog: timed out/ {
        lines++
        if (events == 0) { print "vm: watchdog: no WATCHDOG event from QEMU"; bad = 1; next }
        # The event nearest to the line, before or after it.
        for (i = 0; i < events; i++) {
            gap = $1 - event[i]
            distance = gap < 0 ? -gap : gap
            if (i == 0 || distance < nearest) { nearest = distance; best = gap }
        }
        printf "vm: watchdog: the window showed the timeout %+.3f s from QEMU\x27s WATCHDOG event %s\n", best, $NF
        if (best > 0.25 || best < -0.25) bad = 1
    }
    END {
        if (!lines) print "vm: watchdog: the window never showed the timeout"
        exit bad || !lines
    }' "$run/qmp.log" "$run/console.log" || { echo "vm: FAILED: watchdog timing"; bad=1; }
# A program ended by SIGTERM during the timing test stopped its watchdog: no
# WATCHDOG event from QEMU between its end and three timeouts later.
awk '
    FNR == NR { if ($0 ~ /"event": *"WATCHDOG"/) event[events++] = $1; next }
    /vm-signal: terminated/ { from = $1 }
    /vm-signal: quiet/ && from {
        runs++
        for (i = 0; i < events; i++)
            if (event[i] >= from && event[i] <= $1) {
                printf "vm: signal: QEMU\x27s watchdog fired %.3f s after the program was ended\n", event[i] - from
                bad = 1
            }
        from = 0
    }
    END {
        if (!runs) print "vm: signal: the terminated timing test never ran"
        else if (!bad) printf "vm: signal: no watchdog event after %d terminated timing test(s)\n", runs
        exit bad || !runs
    }' "$run/qmp.log" "$run/console.log" || { echo "vm: FAILED: a watchdog outlived its program"; bad=1; }
[ $bad -eq 0 ] || exit 1
echo "vm: $passed passed"
