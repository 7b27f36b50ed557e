// What holds a device, as bind and unbind find it on stand-in machines laid
// out as the kernel lays out sysfs and /proc: every kind of holder refused
// with its name and fix and nothing changed, and the controls that must
// still pass. The kernel's answer to an exclusive open is stood in for by
// this program's own open, which answers what a test sets for a node.
#include "InUse.h"
#include "StandInMachine.h"
#include "ToolRun.h"
#include "support/FakeSystem.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>

using keldrotest::FakeSystem;
using keldrotest::Outcome;
using keldrotest::PciMachine;
using keldrotest::RunTool;

namespace {

// Nodes whose exclusive open the stand-in kernel refuses, with the errno.
std::map<std::string, int> &Claimed()
{
    static std::map<std::string, int> claimed;
    return claimed;
}

// How many exclusive opens the tool made.
int exclusiveOpens = 0;

// The errno the stand-in kernel answers an exclusive open of path with; 0
// to let the real open go on. O_EXCL without O_CREAT means "claim" only
// for a block device, which a stand-in node is not.
int ClaimedErrno(const char *path, int flags)
{
    // Ordinary opens, and O_EXCL used to create a file, are neither counted nor refused.
    if ((flags & O_EXCL) == 0 || (flags & O_CREAT) != 0 || path == nullptr) {
        return 0;
    }
    // Counted before the lookup, so opens of unclaimed nodes count as well; recordsOnly relies on
    // this to show that no node was asked.
    ++exclusiveOpens;
    const auto found = Claimed().find(path);
    return found == Claimed().end() ? 0 : found->second;
}

using OpenFunction = int (*)(const char *, int, ...);

// The mode is there only when the caller creates a file; reading an argument that was not passed
// is undefined. O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY, so the
// whole mask is compared instead of testing for a nonzero result.
mode_t ModeArgument(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t)
                                                                      : 0;
}

int Open(const char *path, int flags, va_list arguments)
{
    const mode_t mode = ModeArgument(flags, arguments);
    // A refusal looks like the real one: -1 with errno set, and the real open is not reached.
    if (const int error = ClaimedErrno(path, flags); error != 0) {
        errno = error;
        return -1;
    }
    static const auto next = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, "open64"));
    // The mode is passed on even when it is 0, as the C library looks at it only for the creating
    // flags.
    return next(path, flags, mode);
}

} // namespace

extern "C" {

// The tool is built with large-file offsets, which make its open() the C
// library's open64 on every system: that is the one to stand in for.
__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = Open(path, flags, arguments);
    va_end(arguments);
    return fd;
}

} // extern "C"

namespace {

// kCard is the device the commands are run on. Rows that need a second or third device add kMate
// and kOther themselves, with the driver and IOMMU group that the case calls for.
const QString kCard = "0000:00:04.0";
const QString kMate = "0000:00:05.0";
const QString kOther = "0000:00:06.0";

// A stand-in machine: PCI devices in IOMMU groups, with the sysfs objects,
// device nodes and processes a test hangs on them.
class Machine : public PciMachine
{
public:
    // Claims outlive the machine unless cleared here, and would then reach into later rows.
    ~Machine() { Claimed().clear(); }

    // A device object with a node: its folder (relative to the tree) gets
    // dev and uevent, /dev its node. A block device is listed in
    // /sys/class/block.
    void Node(const QString &folder, const QString &name, const QByteArray &number,
              bool block) const
    {
        // folder is where the device sits in sysfs, name its node below /dev, and number its
        // major:minor pair, such as 254:16, by which records like mountinfo refer to it.
        Write(folder + "/dev", number + "\n");
        Write(folder + "/uevent", "DEVNAME=" + name.toUtf8() + "\n");
        Write("dev/" + name, "");
        if (block) {
            // An empty holders folder means nothing is built on the disk; the LVM row puts a link
            // into it.
            QDir().mkpath(system_.Path(folder + "/holders"));
            Link("sys/class/block/" + QFileInfo(folder).fileName(), folder);
        }
    }
    // A virtio disk of the card, or a partition of one.
    QString Disk(const QString &name, const QByteArray &number, const QString &disk = {}) const
    {
        // A partition's folder lies inside its disk's, as in sysfs: Disk("vda1", "254:1", "vda")
        // gives virtio2/block/vda/vda1 below the card. The returned folder lets a test hang more
        // on the disk.
        const QString folder =
            Device(kCard) + "virtio2/block/" + (disk.isEmpty() ? name : disk + "/" + name);
        Node(folder, name, number, true);
        return folder;
    }
    // The kernel claims the node: its exclusive open fails.
    void Claim(const QString &node, int error = EBUSY) const
    {
        // Nothing in the tree changes: the claim shows only when the tool opens the node
        // exclusively and open64 above answers. EBUSY means held; another errno plays a kernel
        // that will not say.
        Claimed()[system_.Path(node).toStdString()] = error;
    }
    // A process with a descriptor that reaches target.
    void Process(int pid, const QByteArray &command, const QString &target, int fd = 3) const
    {
        const QString folder = "proc/" + QString::number(pid);
        Write(folder + "/comm", command + "\n");
        // A target not starting with a folder of the tree is the kernel's
        // text for what the descriptor reaches.
        const QString fdLink = folder + "/fd/" + QString::number(fd);
        // Link takes a path of the tree, LinkText the text as it stands, such as
        // anon_inode:[vfio-device], which names no file.
        if (target.startsWith("sys/") || target.startsWith("dev/"))
            Link(fdLink, target);
        else
            LinkText(fdLink, target);
        // Plain fdinfo, with nothing that ties the descriptor to a device. A row that needs more
        // overwrites this file after calling Process.
        Write(folder + "/fdinfo/" + QString::number(fd), "pos:\t0\nflags:\t02\n");
    }
    // A line in mountinfo's own form: the third field is the device number, the fifth the mount
    // point, and after the dash come the file system type and its source.
    void Mount(const QByteArray &line) const { Append("proc/self/mountinfo", line + "\n"); }
    // A network interface of folder (a virtual one when empty).
    void Interface(const QString &name, const QByteArray &flags, const QString &device = {}) const
    {
        // device is put directly before "net/", so it must end with a slash. flags is the kernel's
        // hexadecimal word, whose lowest bit means up: 0x1002 is down, 0x1003 up.
        const QString folder =
            (device.isEmpty() ? QString("sys/devices/virtual/") : device) + "net/" + name;
        Write(folder + "/flags", flags + "\n");
        Link("sys/class/net/" + name, folder);
    }
    void Upper(const QString &lower, const QString &upper, bool master) const
    {
        // The path runs through lower's link in /sys/class/net, so Interface must have made lower
        // first. A bond or bridge is also the master of what it enslaves; a VLAN is merely above
        // its interface, so it gets no master link.
        const QString folder = "sys/class/net/" + lower + "/";
        Link(folder + "upper_" + upper, "sys/class/net/" + upper);
        if (master)
            Link(folder + "master", "sys/class/net/" + upper);
    }

    // Everything bind and unbind may write, to show a refusal changed
    // nothing.
    QString Snapshot() const
    {
        QString text;
        for (const QString &address : {kCard, kMate}) {
            // The separator keeps neighbouring values apart, so that text moving from one file to
            // the next cannot leave the snapshot the same.
            text += Read(Device(address) + "driver_override") + u'|' +
                    QFile::symLinkTarget(system_.Path(Device(address) + "driver")) + u'|';
        }
        for (const char *file :
             {"sys/bus/pci/drivers_probe", "sys/bus/pci/drivers/vfio-pci/bind",
              "sys/bus/pci/drivers/vfio-pci/unbind", "sys/bus/pci/drivers/uio_pci_generic/bind",
              "sys/bus/pci/drivers/uio_pci_generic/unbind"}) {
            text += Read(QString::fromLatin1(file)) + u'|';
        }
        return text;
    }
};

using Setup = std::function<void(Machine &)>;

} // namespace

class InUseTests : public QObject
{
    Q_OBJECT

private slots:
    // Each row: the card (bound to driver, in group 7), what holds it, the
    // command run on it, and its outcome. Status 2 is a refusal, which must
    // say "refusing" and every text, and change nothing; the controls pass
    // the checks and then meet the stand-in kernel, which binds nothing
    // (status 1), or find the card bound already (status 0). A text that
    // starts with '!' must not be said.
    void holders_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("said");

        const QStringList bind{"bind"};
        // Past the checks: the stand-in kernel took no driver.
        const QString notBound = "not vfio-pci";
        // Returns a pointer because a lambda's deduced return type would drop newRow's reference
        // and try to copy the row, which QTestData does not allow. Hence the star before each use.
        const auto row = [](const char *name) { return &QTest::newRow(name); };

        // Block devices: asked by an exclusive open, named from the records.
        *row("block: btrfs, named by its devices, not by mountinfo's number")
            << "" << Setup([](Machine &m) {
                   // A btrfs mount shows an anonymous number, here 0:44, that matches no disk's
                   // 254:16. The disk has to be found through the file system's devices folder in
                   // sysfs, and the mount point through the source /dev/vdb.
                   m.Disk("vdb", "254:16");
                   m.Claim("dev/vdb");
                   m.Link("sys/fs/btrfs/5e1f/devices/vdb", m.Device(kCard) + "virtio2/block/vdb");
                   m.Mount("40 1 0:44 / /data rw - btrfs /dev/vdb rw");
               })
            << bind << 2
            << QStringList{
                   "its disk vdb is a device of the btrfs file system 5e1f, mounted at /data",
                   "fix: umount /data"};
        *row("block: second device of a btrfs mounted by the first")
            << "" << Setup([](Machine &m) {
                   // The mount names vdb, which is not on the card. vdc is tied to it by sharing
                   // the devices folder of 5e1f. As the mount point is /, no umount is offered as
                   // the fix.
                   m.Disk("vdc", "254:32");
                   m.Claim("dev/vdc");
                   m.Write("sys/fs/btrfs/5e1f/devices/vdb", "");
                   m.Link("sys/fs/btrfs/5e1f/devices/vdc", m.Device(kCard) + "virtio2/block/vdc");
                   m.Mount("40 1 0:44 / / rw - btrfs /dev/vdb rw");
               })
            << bind << 2
            << QStringList{"vdc is a device of the btrfs file system 5e1f, mounted at /",
                           "none while the machine runs from it"};
        *row("block: claimed, no record names it (a ZFS member)")
            << "" << Setup([](Machine &m) {
                   // A claim that no record explains is still a refusal: the failed exclusive open
                   // alone is enough, and the message says that the reason is unknown.
                   m.Disk("vdb", "254:16");
                   m.Claim("dev/vdb");
               })
            << bind << 2
            << QStringList{"its disk vdb is claimed by the kernel for an unknown reason",
                           "exclusive open answers EBUSY", "release it"};
        *row("block: a claimed partition named once, not its disk again")
            << "" << Setup([](Machine &m) {
                   // The kernel refuses an exclusive open of a whole disk while one of its
                   // partitions is claimed, so both nodes are claimed here. The mount explains
                   // vda1, and vda must not be reported as a second holder. The trailing space in
                   // "!its disk vda " keeps that check from matching vda1.
                   m.Disk("vda", "254:0");
                   m.Disk("vda1", "254:1", "vda");
                   m.Claim("dev/vda");
                   m.Claim("dev/vda1");
                   m.Mount("30 1 254:1 / /srv rw - xfs /dev/vda1 rw");
               })
            << bind << 2
            << QStringList{"its disk vda1 has a file system mounted at /srv", "umount /srv",
                           "!its disk vda "};
        *row("block: claimed partition of no record, its disk not blamed")
            << "" << Setup([](Machine &m) {
                   // The same pair of claims with no mount to explain them: the unknown reason is
                   // given for the partition, where the claim lies, and not repeated for the disk.
                   m.Disk("vda", "254:0");
                   m.Disk("vda2", "254:2", "vda");
                   m.Claim("dev/vda");
                   m.Claim("dev/vda2");
               })
            << bind << 2 << QStringList{"its disk vda2 is claimed by the kernel", "!its disk vda "};
        *row("block: an LVM volume on it, by its mapped name")
            << "" << Setup([](Machine &m) {
                   // The holders link leads from the disk to dm-0, and dm/name gives the name an
                   // administrator knows, vg0-data. With the holder found, the claim has its
                   // explanation, so the unknown-reason text must be absent.
                   const QString disk = m.Disk("vdb", "254:16");
                   m.Claim("dev/vdb");
                   m.Write("sys/devices/virtual/block/dm-0/dm/name", "vg0-data\n");
                   m.Link("sys/class/block/dm-0", "sys/devices/virtual/block/dm-0");
                   m.Link(disk + "/holders/dm-0", "sys/devices/virtual/block/dm-0");
               })
            << bind << 2
            << QStringList{"its disk vdb is held by dm-0 (vg0-data), built on it (LVM",
                           "vgchange -an", "!claimed by the kernel"};
        *row("block: swap named through the node, whatever its path")
            << "" << Setup([](Machine &m) {
                   m.Disk("vdb", "254:16");
                   m.Claim("dev/vdb");
                   // /proc/swaps shows the path that was given to swapon. Comparing it as text
                   // with /dev/vdb would miss it, so the link has to be followed to the node. The
                   // fix then quotes the listed path.
                   m.Link("dev/disk/by-label/swap", "dev/vdb");
                   m.Write("proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n"
                                         "/dev/disk/by-label/swap\tpartition\t1024\t0\t-2\n");
               })
            << bind << 2
            << QStringList{"its disk vdb is in use as swap", "swapoff /dev/disk/by-label/swap"};
        *row("block: NVMe namespace under native multipath")
            << "" << Setup([](Machine &m) {
                   // Under native multipath the disk hangs below a virtual subsystem, not below
                   // the card. The way back is the subsystem's nvme0 link, which leads to the
                   // controller in the card's folder.
                   const QString subsystem = "sys/devices/virtual/nvme-subsystem/nvme-subsys0";
                   m.Write(m.Device(kCard) + "nvme/nvme0/dev", "241:0\n");
                   m.Link(subsystem + "/nvme0", m.Device(kCard) + "nvme/nvme0");
                   m.Link("sys/class/nvme-subsystem/nvme-subsys0", subsystem);
                   m.Node(subsystem + "/nvme0n1", "nvme0n1", "259:0", true);
                   // The namespace's character node, which the kernel offers beside the disk. It
                   // has no exclusive claim to ask about, so its holder must be found through the
                   // open descriptors in /proc; both uses are expected in one answer.
                   m.Node(subsystem + "/ng0n1", "ng0n1", "240:0", false);
                   m.Claim("dev/nvme0n1");
                   m.Mount("30 1 259:0 / /home rw - ext4 /dev/nvme0n1 rw");
                   m.Process(88, "nvme", "dev/ng0n1");
               })
            << bind << 2
            << QStringList{"its disk nvme0n1 has a file system mounted at /home",
                           "process 88 (nvme) holds /dev/ng0n1 open"};
        *row("block: another controller's multipath subsystem") << "" << Setup([](Machine &m) {
            // The same layout as the row before, but the controller belongs to kMate in group 8.
            // The mounted, claimed disk must not be laid at the card's door, so bind gets past the
            // checks.
            m.Add(kMate, "nvme", 8);
            const QString subsystem = "sys/devices/virtual/nvme-subsystem/nvme-subsys0";
            m.Write(m.Device(kMate) + "nvme/nvme0/dev", "241:0\n");
            m.Link(subsystem + "/nvme0", m.Device(kMate) + "nvme/nvme0");
            m.Link("sys/class/nvme-subsystem/nvme-subsys0", subsystem);
            m.Node(subsystem + "/nvme0n1", "nvme0n1", "259:0", true);
            m.Claim("dev/nvme0n1");
            m.Mount("30 1 259:0 / /home rw - ext4 /dev/nvme0n1 rw");
        }) << bind << 1 << QStringList{notBound};
        // loop0 is a virtual disk, tied to the card only by its backing file /dev/vdc. vdc itself
        // is not claimed, so without following that file nothing would hold the card. Two rows use
        // this setup; they capture it by value, since rows run after holders_data has returned.
        const Setup loop = [](Machine &m) {
            m.Disk("vdc", "254:32");
            m.Node("sys/devices/virtual/block/loop0", "loop0", "7:0", true);
            m.Write("sys/devices/virtual/block/loop0/loop/backing_file", "/dev/vdc\n");
            m.Claim("dev/loop0");
            m.Mount("30 1 7:0 / /mnt rw - ext4 /dev/loop0 rw");
        };
        *row("block: a mounted loop device over the disk")
            << "" << loop << bind << 2
            << QStringList{"its disk loop0 is a loop device over /dev/vdc", "losetup -d /dev/loop0",
                           "its disk loop0 has a file system mounted at /mnt"};
        *row("block: a loop over a loop over the disk") << "" << Setup([loop](Machine &m) {
            // The chain is loop1 over loop0 over vdc: one step from the card's disk is not enough,
            // and the search must go on from each loop device it finds.
            loop(m);
            m.Node("sys/devices/virtual/block/loop1", "loop1", "7:1", true);
            m.Write("sys/devices/virtual/block/loop1/loop/backing_file", "/dev/loop0\n");
        }) << bind << 2 << QStringList{"its disk loop1 is a loop device over /dev/loop0"};
        *row("block: a loop over another disk") << "" << Setup([](Machine &m) {
            m.Disk("vdc", "254:32");
            // The backing file is a node that belongs to no disk of the card, so the claim on
            // loop0 is no reason to refuse.
            m.Write("dev/vdz", "");
            m.Node("sys/devices/virtual/block/loop0", "loop0", "7:0", true);
            m.Write("sys/devices/virtual/block/loop0/loop/backing_file", "/dev/vdz\n");
            m.Claim("dev/loop0");
        }) << bind << 1 << QStringList{notBound};
        *row("block: held open by a process (dd)") << "" << Setup([](Machine &m) {
            // No claim here: an ordinary open does not make an exclusive one fail, so the process
            // shows only through its descriptor link in /proc.
            m.Disk("vda", "254:0");
            m.Process(77, "dd", "dev/vda");
        }) << bind << 2 << QStringList{"process 77 (dd) holds /dev/vda open", "kill 77"};
        *row("block: an NVMe-oF target's namespace")
            << "" << Setup([](Machine &m) {
                   // The target is described in configfs, where device_path names the disk and
                   // enable says whether the namespace is served. The fix writes 0 to that same
                   // enable file.
                   m.Disk("vda", "254:0");
                   const QString space = "sys/kernel/config/nvmet/subsystems/testnqn/namespaces/1/";
                   m.Write(space + "device_path", "/dev/vda\n");
                   m.Write(space + "enable", "1\n");
               })
            << bind << 2
            << QStringList{
                   "its disk vda backs namespace 1 of the NVMe-oF target testnqn",
                   "echo 0 > /sys/kernel/config/nvmet/subsystems/testnqn/namespaces/1/enable"};
        *row("block: a USB gadget's mass storage") << "" << Setup([](Machine &m) {
            m.Disk("vda", "254:0");
            m.Write("sys/kernel/config/usb_gadget/g1/functions/mass_storage.0/lun.0/file",
                    "/dev/vda\n");
        }) << bind << 2 << QStringList{"its disk vda backs lun.0 of the USB gadget g1"};
        *row("block: the kernel does not answer") << "" << Setup([](Machine &m) {
            m.Disk("vda", "254:0");
            // EACCES says nothing about a holder. Not knowing counts as a refusal, with the error
            // text and the command to repeat with more rights, and is not taken for an idle disk.
            m.Claim("dev/vda", EACCES);
        }) << bind << 2
                                                  << QStringList{"its disk vda cannot be checked",
                                                                 "Permission denied",
                                                                 "sudo keldro-cards bind " + kCard};
        *row("control: a multipath path's hidden disk, which has no node")
            << "" << Setup([](Machine &m) {
                   // Written by hand instead of through Node, as this disk has a number but no
                   // device name and nothing in /dev. There is no node to open, and that must not
                   // be taken for a disk that cannot be checked.
                   const QString path = m.Device(kCard) + "nvme/nvme0/nvme0c0n1";
                   m.Write(path + "/dev", "259:1\n");
                   m.Link("sys/class/block/nvme0c0n1", path);
               })
            << bind << 1 << QStringList{notBound};
        *row("control: an idle disk") << "" << Setup([](Machine &m) {
            // Disk and partition exist with no claim, mount or process. Their exclusive opens go
            // through to the real open64 and succeed on the plain files.
            m.Disk("vda", "254:0");
            m.Disk("vda1", "254:1", "vda");
        }) << bind << 1 << QStringList{notBound};

        // Open device nodes, for bind and unbind alike.
        *row("nodes: the VFIO group held at unbind")
            << "vfio-pci" << Setup([](Machine &m) {
                   // The group's node is /dev/vfio/ followed by the group number, 7 for the card
                   // throughout this table. Whoever has it open may be using the device.
                   m.Write("dev/vfio/7", "");
                   m.Process(900, "qemu-system-x86", "dev/vfio/7", 12);
               })
            << QStringList{"unbind"} << 2
            << QStringList{"refusing to unbind",
                           "process 900 (qemu-system-x86) holds /dev/vfio/7 open"};
        *row("nodes: the VFIO group held at bind")
            << "vfio-pci" << Setup([](Machine &m) {
                   // The card is bound to vfio-pci already, yet with --persistent and the group
                   // held the command must refuse instead of stopping at "bound already".
                   m.Write("dev/vfio/7", "");
                   m.Process(900, "qemu-system-x86", "dev/vfio/7", 12);
               })
            << QStringList{"bind", "--persistent"} << 2
            << QStringList{"process 900 (qemu-system-x86) holds /dev/vfio/7 open"};
        *row("nodes: a UIO node held at unbind")
            << "uio_pci_generic" << Setup([](Machine &m) {
                   // The node is found through the uio folder below the device, so it is the
                   // card's own uio0 whose holder counts.
                   m.system().AddUio(kCard, 0);
                   m.Write(m.Device(kCard) + "uio/uio0/dev", "243:0\n");
                   m.Process(1200, "corvane", "dev/uio0");
               })
            << QStringList{"unbind"} << 2
            << QStringList{"process 1200 (corvane) holds /dev/uio0 open"};
        // Makes a setup with a descriptor whose link text is the same for whatever VFIO device it
        // reaches; only fdinfo can tell them apart. A vfio-device-syspath line must match in its
        // whole last component: one ending in 10000:00:04.0 is another device, though 0000:00:04.0
        // is its tail. The fdinfo is written after Process, which would otherwise overwrite it.
        const auto vfioDevice = [](const QByteArray &fdinfo) {
            return [fdinfo](Machine &m) {
                m.Write("dev/vfio/7", "");
                m.Process(901, "keeper", "anon_inode:[vfio-device]", 5);
                m.Write("proc/901/fdinfo/5", "pos:\t0\nflags:\t02\n" + fdinfo);
            };
        };
        *row("nodes: a VFIO device descriptor this kernel does not tie to a device")
            << "vfio-pci" << Setup(vfioDevice("")) << QStringList{"unbind"} << 2
            << QStringList{"process 901 (keeper) holds a VFIO device descriptor that this kernel "
                           "does not tie to its device"};
        *row("nodes: a VFIO device descriptor tied to this device")
            << "vfio-pci"
            << Setup(vfioDevice("vfio-device-syspath: /sys/devices/pci0000:00/" + kCard.toUtf8() +
                                "\n"))
            << QStringList{"unbind"} << 2
            << QStringList{"process 901 (keeper) holds a VFIO device descriptor of it open"};
        *row("nodes: an untied VFIO device descriptor, the device enabled")
            << "vfio-pci" << Setup([vfioDevice](Machine &m) {
                   vfioDevice("")(m);
                   // With no syspath line, the device's enable file decides. 1 supports the
                   // suspicion and is quoted in the refusal; the first of these rows has no such
                   // file and is refused too.
                   m.Write(m.Device(kCard) + "enable", "1\n");
               })
            << QStringList{"unbind"} << 2
            << QStringList{"process 901 (keeper) holds a VFIO device descriptor",
                           "the device is enabled, as while VFIO has it open"};
        *row("control: an untied VFIO device descriptor, the device not enabled")
            << "vfio-pci" << Setup([vfioDevice](Machine &m) {
                   vfioDevice("")(m);
                   m.Write(m.Device(kCard) + "enable", "0\n");
               })
            << QStringList{"unbind"} << 1 << QStringList{kCard + " is still bound to vfio-pci"};
        *row("control: a VFIO device descriptor of a device whose address ends like this one's")
            << "vfio-pci"
            << Setup(vfioDevice("vfio-device-syspath: /sys/devices/pci0000:00/1" + kCard.toUtf8() +
                                "\n"))
            << QStringList{"unbind"} << 1 << QStringList{kCard + " is still bound to vfio-pci"};
        *row("control: a VFIO device descriptor of another device")
            << "vfio-pci"
            << Setup(vfioDevice("vfio-device-syspath: /sys/devices/pci0000:00/" + kOther.toUtf8() +
                                "\n"))
            << QStringList{"unbind"} << 1 << QStringList{kCard + " is still bound to vfio-pci"};
        *row("control: held only by our own earlier bind") << "vfio-pci" << Setup([](Machine &m) {
            // Both group nodes exist, but the process holds group 8, not the card's 7. Being bound
            // to vfio-pci already is no use in itself, so bind reports it and ends with 0.
            m.Write("dev/vfio/7", "");
            m.Write("dev/vfio/8", "");
            m.Process(900, "qemu-system-x86", "dev/vfio/8", 12);
        }) << bind << 0 << QStringList{"# " + kCard + " is bound to vfio-pci already"};
        *row("control: unbind of our own earlier bind")
            << "vfio-pci" << Setup([](Machine &m) { m.Write("dev/vfio/7", ""); })
            << QStringList{"unbind"} << 1 << QStringList{kCard + " is still bound to vfio-pci"};

        // Network.
        const Setup nic = [](Machine &m) {
            // A network card by its class, with the driver bound and eth0 down. Rows build on it
            // by calling it first, and capture it by value because they run after this function
            // has returned.
            m.Write(m.Device(kCard) + "class", "0x020000\n");
            m.Driver("e1000e");
            m.system().Bind(kCard, "e1000e");
            m.Interface("eth0", "0x1002", m.Device(kCard));
        };
        *row("network: down, enslaved to a bond that is up")
            << "" << Setup([nic](Machine &m) {
                   nic(m);
                   // 0x1403 has the lowest bit set, so the bond is up. eth0 itself is down; a
                   // check of its own flags alone would let the bond lose its member.
                   m.Interface("bond0", "0x1403");
                   m.Upper("eth0", "bond0", true);
               })
            << bind << 2
            << QStringList{"its network interface eth0 is below bond0, which is up",
                           "ip link set eth0 nomaster"};
        *row("network: a bridge up on a VLAN on it")
            << "" << Setup([nic](Machine &m) {
                   // eth0.100 is down and br0, two steps above eth0, is up. The search must go on
                   // past an interface that is down, and the message names the one it passed
                   // through.
                   nic(m);
                   m.Interface("eth0.100", "0x1002");
                   m.Interface("br0", "0x1003");
                   m.Upper("eth0", "eth0.100", false);
                   m.Upper("eth0.100", "br0", true);
               })
            << bind << 2
            << QStringList{
                   "its network interface eth0 is below br0 (through eth0.100), which is up"};
        *row("network: down, with an address") << "" << Setup([nic](Machine &m) {
            nic(m);
            // The fourth field is the address scope: 20 is link-local, 00 global. It is the second
            // line that makes the interface count as configured; the control with the link-local
            // line alone passes.
            m.Write("proc/net/if_inet6", "fe800000000000000000000000000001 02 40 20 80 eth0\n"
                                         "20010db8000000000000000000000001 02 40 00 80 eth0\n");
        }) << bind << 2 << QStringList{"its network interface eth0 has addresses"};
        *row("network: its interface in another namespace")
            << "" << Setup([](Machine &m) {
                   // A network card with a network driver but no net folder: the interface may
                   // have been moved to another namespace, where this tool cannot see its state.
                   // So finding none is a reason to refuse, not a sign of disuse.
                   m.Write(m.Device(kCard) + "class", "0x020000\n");
                   m.system().Bind(kCard, "e1000e");
               })
            << bind << 2
            << QStringList{"its driver e1000e serves no network interface in this network "
                           "namespace: its interface may live in another one",
                           "netns 1"};
        *row("control: a NIC that is down, its bond down too") << "" << Setup([nic](Machine &m) {
            nic(m);
            // 0x1402 has the lowest bit clear: the bond exists and eth0 is enslaved to it, but
            // neither is up. Together with the link-local address this must not stop a bind.
            m.Interface("bond0", "0x1402");
            m.Upper("eth0", "bond0", true);
            m.Write("proc/net/if_inet6", "fe800000000000000000000000000001 02 40 20 80 eth0\n");
        }) << bind << 1 << QStringList{notBound};
        *row("control: a NIC of our own earlier bind") << "vfio-pci" << Setup([](Machine &m) {
            // It has no interface either, but under vfio-pci none is to be expected. The refusal
            // for a missing interface must not apply to a card that an earlier bind took.
            m.Write(m.Device(kCard) + "class", "0x020000\n");
        }) << bind << 0 << QStringList{"is bound to vfio-pci already"};

        // Watchdogs and serial ports.
        const auto watchdog = [](const QByteArray &state, const QByteArray &nowayout) {
            // A watchdog below the card's own folder, so its owner is plain from the path. state
            // tells whether it runs, and nowayout whether it can be stopped once started. The
            // arguments are captured by value for the later run.
            return [state, nowayout](Machine &m) {
                const QString folder = m.Device(kCard) + "watchdog/watchdog0";
                m.Node(folder, "watchdog0", "247:0", false);
                m.Write(folder + "/state", state + "\n");
                m.Write(folder + "/nowayout", nowayout + "\n");
                m.Link("sys/class/watchdog/watchdog0", folder);
                // The old node stands beside watchdog0 and has no sysfs folder in this setup.
                m.Write("dev/watchdog", "");
            };
        };
        *row("watchdog: active, with nowayout")
            << "" << Setup(watchdog("active", "1")) << bind << 2
            << QStringList{"its watchdog watchdog0 is active", "with nowayout the machine restarts",
                           "RuntimeWatchdogSec=0"};
        *row("watchdog: held open through the old /dev/watchdog")
            << "" << Setup([watchdog](Machine &m) {
                   // The timer is not running, yet its node is open under the old name. Looking
                   // for holders of /dev/watchdog0 alone would miss systemd here.
                   watchdog("inactive", "0")(m);
                   m.Process(1, "systemd", "dev/watchdog");
               })
            << bind << 2 << QStringList{"process 1 (systemd) holds /dev/watchdog open"};
        *row("control: an idle watchdog")
            << "" << Setup(watchdog("inactive", "0")) << bind << 1 << QStringList{notBound};

        // A watchdog registered with no parent, as Debian 12's kernel has the
        // i6300esb's: tied to the card only by the references the watchdog
        // core keeps on its driver's module while the node is open or the
        // watchdog runs. refcnt < 0: the driver is built in.
        struct Untied
        {
            // What a row may vary about such a watchdog. The defaults describe one that runs while
            // nothing holds the module; byModules lists the modules that account for part of
            // refcnt.
            QByteArray state = "active";
            int refcnt = 0;
            QStringList byModules = {};
            QByteArray nowayout = "0";
        };
        const auto untied = [](Untied wd) {
            // What counts is the references left after those of other modules. With refcnt 3 and
            // one holder, 2 remain and the watchdog is taken for the card's; with refcnt 2 and two
            // holders 0 remain and it is not. A remainder alone does not refuse either: the
            // watchdog must also be active or held open.
            return [wd](Machine &m) {
                const QString folder = "sys/devices/virtual/watchdog/watchdog0";
                m.Node(folder, "watchdog0", "247:0", false);
                m.Write(folder + "/state", wd.state + "\n");
                m.Write(folder + "/nowayout", wd.nowayout + "\n");
                m.Write(folder + "/identity", "i6300ESB timer\n");
                m.Link("sys/class/watchdog/watchdog0", folder);
                m.Write("dev/watchdog", "");
                const QString module = "sys/module/i6300esb/";
                // The link leads from the card's driver to its module. The folder name ends with a
                // slash for the paths built on it, which a link target should not have, hence
                // chopped.
                m.Link("sys/bus/pci/drivers/i6300esb/module", module.chopped(1));
                QDir().mkpath(m.system().Path(module + "holders"));
                // A built-in driver has no reference count to read, so the file is left out
                // instead of holding a negative number. With nothing to go by, bind goes on.
                if (wd.refcnt >= 0)
                    m.Write(module + "refcnt", QByteArray::number(wd.refcnt) + "\n");
                for (const QString &other : wd.byModules)
                    m.Link(module + "holders/" + other, "sys/module/" + other);
            };
        };
        *row("watchdog: untied, held open by a petting process, its driver's module held")
            << "i6300esb" << Setup([untied](Machine &m) {
                   // The message must give both numbers, 3 references and 1 by other modules, so
                   // that the reader can follow why a watchdog tied to no device is put down to
                   // this one.
                   untied({"active", 3, {"esb_extra"}})(m);
                   m.Process(412, "sh", "dev/watchdog0");
               })
            << bind << 2
            << QStringList{"the watchdog watchdog0 (i6300ESB timer) is active, and process 412 "
                           "(sh) holds /dev/watchdog0 open",
                           "this kernel ties that watchdog to no device, so it counts as this "
                           "device's because the driver's module i6300esb is held (3 references, "
                           "1 of them by other modules)",
                           "kill 412"};
        *row("watchdog: untied, left running at its last close, with nowayout")
            << "i6300esb" << Setup(untied({"active", 1, {}, "1"})) << bind << 2
            << QStringList{"the watchdog watchdog0 (i6300ESB timer) is active: this kernel ties",
                           "with nowayout the machine restarts", "RuntimeWatchdogSec=0", "!kill"};
        *row("watchdog: untied, held through the old /dev/watchdog by systemd")
            << "i6300esb" << Setup([untied](Machine &m) {
                   // Two references and no other modules, so the module is held. The state is
                   // inactive, and the open descriptor alone makes the watchdog count as in use.
                   // Process 1 must not be offered for killing; systemd's own setting is the fix.
                   untied({"inactive", 2})(m);
                   m.Process(1, "systemd", "dev/watchdog");
               })
            << bind << 2
            << QStringList{"watchdog0 (i6300ESB timer) is held open, and process 1 (systemd) "
                           "holds /dev/watchdog open",
                           "RuntimeWatchdogSec=0", "!kill 1"};
        *row("control: an untied watchdog active, the driver's module not held")
            << "i6300esb" << Setup(untied({"active", 0})) << bind << 1 << QStringList{notBound};
        *row("control: an untied watchdog active, the module held by other modules only")
            << "i6300esb" << Setup(untied({"active", 2, {"esb_extra", "esb_more"}})) << bind << 1
            << QStringList{notBound};
        *row("control: an untied watchdog active, the driver built in")
            << "i6300esb" << Setup(untied({"active", -1})) << bind << 1 << QStringList{notBound};
        *row("control: an untied watchdog idle and closed, the module held")
            << "i6300esb" << Setup(untied({"inactive", 1})) << bind << 1 << QStringList{notBound};
        *row("control: another device's watchdog active, the module held")
            << "i6300esb" << Setup([untied](Machine &m) {
                   // The card's module is held once, but its watchdog is idle and closed. The
                   // active one, watchdog1, lies below kOther and so has a known owner; it must
                   // not serve as the explanation for the reference.
                   untied({"inactive", 1})(m);
                   m.Add(kOther, "i6300esb", 9);
                   const QString folder = m.Device(kOther) + "watchdog/watchdog1";
                   m.Node(folder, "watchdog1", "247:1", false);
                   m.Write(folder + "/state", "active\n");
                   m.Link("sys/class/watchdog/watchdog1", folder);
               })
            << bind << 1 << QStringList{notBound};
        // The port has the number 4:68, which /proc/consoles repeats at the end of its line.
        const Setup serial = [](Machine &m) {
            m.Node(m.Device(kCard) + "tty/ttyS4", "ttyS4", "4:68", false);
        };
        *row("console: a serial port that is the console")
            << "" << Setup([serial](Machine &m) {
                   serial(m);
                   // Two consoles are listed, and the card's port is the second: the whole list
                   // must be read, and tty0 not be blamed on the card.
                   m.Write("proc/consoles", "tty0                 -WU (EC p  )    4:7\n"
                                            "ttyS4                -W- (E  p a)    4:68\n");
               })
            << bind << 2
            << QStringList{"its serial port ttyS4 is a kernel console",
                           "remove console=ttyS4 from the kernel command line"};
        *row("console: a serial port a getty holds") << "" << Setup([serial](Machine &m) {
            serial(m);
            // A getty has its terminal as standard input, so descriptor 0 has to be looked at like
            // the others.
            m.Process(610, "agetty", "dev/ttyS4", 0);
        }) << bind << 2 << QStringList{"process 610 (agetty) holds /dev/ttyS4 open"};
        *row("control: a serial port no one uses") << "" << Setup([serial](Machine &m) {
            serial(m);
            // There is a console, but with the number 4:7, which is not the card's port.
            m.Write("proc/consoles", "tty0                 -WU (EC p  )    4:7\n");
        }) << bind << 1 << QStringList{notBound};

        // What hangs on the function.
        *row("SR-IOV: virtual functions enabled")
            << "" << Setup([](Machine &m) {
                   m.system().Bind(kCard, "ixgbe");
                   // The virtual functions are devices of their own with other drivers and groups.
                   // The virtfn links name them, and the refusal lists them in that order with
                   // their drivers, since taking the physical function away would pull them down
                   // too.
                   m.Add(kMate, "vfio-pci", 8);
                   m.Add(kOther, "ixgbevf", 9);
                   m.Write(m.Device(kCard) + "sriov_numvfs", "2\n");
                   m.Link(m.Device(kCard) + "virtfn0", m.Device(kMate).chopped(1));
                   m.Link(m.Device(kCard) + "virtfn1", m.Device(kOther).chopped(1));
               })
            << bind << 2
            << QStringList{"it is an SR-IOV physical function with 2 virtual functions enabled "
                           "(0000:00:05.0 (vfio-pci), 0000:00:06.0 (ixgbevf))",
                           "sriov_numvfs"};
        *row("control: SR-IOV capable, none enabled")
            << "" << Setup([](Machine &m) { m.Write(m.Device(kCard) + "sriov_numvfs", "0\n"); })
            << bind << 1 << QStringList{notBound};
        *row("children: a device below it with a driver of its own")
            << "" << Setup([](Machine &m) {
                   // Writing a file makes the driver's folder, so that the link has somewhere to
                   // lead. The child has a driver link and no subsystem link, and is reported with
                   // its driver's name.
                   m.Write("sys/bus/auxiliary/drivers/mlx5_ib/bind", "");
                   m.Link(m.Device(kCard) + "mlx5_core.rdma.0/driver",
                          "sys/bus/auxiliary/drivers/mlx5_ib");
               })
            << bind << 2
            << QStringList{
                   "devices below it have drivers of their own: mlx5_core.rdma.0 (mlx5_ib)"};
        *row("children: a device link's consumer with a driver")
            << "" << Setup([](Machine &m) {
                   // kMate is not below the card in sysfs. The card's consumer: entry leads to the
                   // device link, whose consumer link leads on to the device and so to its driver.
                   m.Add(kMate, "snd_hda_intel", 8);
                   const QString link =
                       "sys/devices/virtual/devlink/pci:" + kCard + "--pci:" + kMate;
                   m.Link(link + "/consumer", m.Device(kMate).chopped(1));
                   m.Link(m.Device(kCard) + "consumer:pci:" + kMate, link);
               })
            << bind << 2
            << QStringList{"the device pci:0000:00:05.0 (snd_hda_intel) depends on it through a "
                           "device link"};
        *row("control: a virtio child, its use judged by its own module")
            << "" << Setup([](Machine &m) {
                   m.Write("sys/bus/virtio/drivers/virtio_net/bind", "");
                   m.Link(m.Device(kCard) + "virtio0/driver", "sys/bus/virtio/drivers/virtio_net");
                   // The subsystem link marks the child as virtio, which sets this row apart from
                   // the auxiliary device above: the child's driver alone is no reason to refuse.
                   // Its interface eth0 is still examined, and being down it lets the bind go on.
                   m.Link(m.Device(kCard) + "virtio0/subsystem", "sys/bus/virtio");
                   m.Interface("eth0", "0x1002", m.Device(kCard) + "virtio0/");
               })
            << bind << 1 << QStringList{notBound};
        *row("control: a network card's PHY, its use judged with the card's")
            << "" << Setup([](Machine &m) {
                   // A PHY is a child with its own driver, but on the mdio_bus subsystem. It
                   // serves the card's interface, so the state of eth0, which is down, settles the
                   // matter.
                   const QString phy = m.Device(kCard) + "mdio_bus/r8169-0-200/r8169-0-200:00";
                   m.Write("sys/bus/mdio_bus/drivers/RTL8168h/bind", "");
                   m.Link(phy + "/driver", "sys/bus/mdio_bus/drivers/RTL8168h");
                   m.Link(phy + "/subsystem", "sys/bus/mdio_bus");
                   m.Interface("eth0", "0x1002", m.Device(kCard));
               })
            << bind << 1 << QStringList{notBound};
        *row("host: an SMBus controller")
            << "" << Setup([](Machine &m) { m.Write(m.Device(kCard) + "class", "0x0c0500\n"); })
            << bind << 2
            << QStringList{"it is one of the host's own devices (class 0x0c0500", "choose a card"};

        // --uio with the IOMMU on.
        *row("uio: IOMMU on, group viable, the risk not accepted")
            << "" << Setup([](Machine &) {}) << QStringList{"bind", "--uio"} << 2
            << QStringList{"gives up its DMA isolation",
                           "keldro-cards bind " + kCard + " (vfio-pci)",
                           "bind --uio --no-isolation " + kCard};
        *row("uio: IOMMU on, risk accepted, a group mate on another driver")
            << "" << Setup([](Machine &m) { m.Add(kMate, "e1000e", 7); })
            << QStringList{"bind", "--uio", "--no-isolation"} << 2
            << QStringList{"IOMMU group 7 would not be viable", "0000:00:05.0 (e1000e)",
                           "unbind the other members"};
        *row("control: uio, IOMMU on, risk accepted, group viable")
            << "" << Setup([](Machine &) {}) << QStringList{"bind", "--uio", "--no-isolation"} << 1
            << QStringList{"is bound to no driver, not uio_pci_generic"};
        *row("control: uio, IOMMU off")
            << "" << Setup([](Machine &m) {
                   // The kernel lists groups here while an IOMMU is on. With the folder gone there
                   // is no isolation to give up, so --uio needs no --no-isolation.
                   QDir(m.system().Path("sys/kernel/iommu_groups")).removeRecursively();
               })
            << QStringList{"bind", "--uio"} << 1
            << QStringList{"is bound to no driver, not uio_pci_generic"};
        *row("control: an unbound device")
            << "" << Setup([](Machine &) {}) << bind << 1 << QStringList{notBound};
    }
    void holders()
    {
        QFETCH(QString, driver);
        QFETCH(Setup, setup);
        QFETCH(QStringList, command);
        QFETCH(int, status);
        QFETCH(QStringList, said);
        if (geteuid() != 0)
            QSKIP("bind and unbind need root");
        Machine m;
        // The card exists before setup runs, so a setup may bind it to another driver or write
        // into its folder.
        m.Add(kCard, driver, 7);
        setup(m);
        // Taken after setup, so that the difference shows what the tool did and not what the row
        // prepared.
        const QString before = m.Snapshot();
        // The address goes last: {"bind", "--uio"} becomes bind --uio 0000:00:04.0.
        const Outcome run = RunTool(command + QStringList{kCard});
        // Both streams together, since a row states what is said, not where. The refusal's own
        // stream is checked further down.
        const QString text = run.out + run.err;
        QVERIFY2(run.status == status, qPrintable(QString::number(run.status) + ": " + text));
        for (const QString &part : said) {
            // mid(1) drops the mark, so "!kill 1" checks that "kill 1" appears nowhere in the
            // output.
            if (part.startsWith(u'!'))
                QVERIFY2(!text.contains(part.mid(1)), qPrintable(text));
            else
                QVERIFY2(text.contains(part), qPrintable(text));
        }
        if (status == 2) {
            // command.first() is bind or unbind, so the refusal has to name the operation that was
            // asked for, without its options.
            QVERIFY2(run.err.contains("refusing to " + command.first() + " " + kCard +
                                      "; nothing was changed"),
                     qPrintable(run.err));
            QCOMPARE(run.out, QString());
            QCOMPARE(m.Snapshot(), before);
        } else {
            // Status 1 or 0 alone would not show that the checks let the card pass; the word must
            // be absent too.
            QVERIFY2(!run.err.contains("refusing"), qPrintable(run.err));
        }
    }

    // For a command that must open no device node, disks are judged by the
    // records alone: a mount is still named, a claim no record explains is
    // not seen, and no node was opened.
    void recordsOnly()
    {
        Machine m;
        m.Add(kCard, "", 7);
        // Both disks are claimed, but only vda has a mount to explain it. That difference is what
        // tells the two ways of reading apart.
        m.Disk("vda", "254:0");
        m.Disk("vdb", "254:16");
        m.Claim("dev/vda");
        m.Claim("dev/vdb");
        m.Mount("30 1 254:0 / /data rw - ext4 /dev/vda rw");
        // The library is called directly, not through the tool, so this test needs no root check.
        const auto device = keldrocards::ReadPciDevice(kCard.toStdString());
        QVERIFY(device);
        // Joins the causes into one text, so that a check does not depend on their order or
        // number.
        const auto said = [](const std::vector<keldrocards::Use> &uses) {
            QStringList causes;
            for (const keldrocards::Use &use : uses)
                causes << QString::fromStdString(use.cause);
            return causes.join(u'\n');
        };
        // The counter runs on through the whole program, and rows that ran before may have raised
        // it.
        exclusiveOpens = 0;
        const QString records = said(
            keldrocards::MachineUse::Read(keldrocards::MachineUse::Disks::RecordsOnly).Of(*device));
        QCOMPARE(exclusiveOpens, 0);
        QVERIFY2(records.contains("its disk vda has a file system mounted at /data"),
                 qPrintable(records));
        QVERIFY2(!records.contains("vdb"), qPrintable(records));
        const QString asked = said(keldrocards::MachineUse::Read().Of(*device));
        // One open for vda and one for vdb. The count was still 0 before this reading, so it needs
        // no second reset; more than 2 would mean that a node was asked twice.
        QCOMPARE(exclusiveOpens, 2);
        QVERIFY2(asked.contains("its disk vdb is claimed by the kernel"), qPrintable(asked));
    }
};

// Makes main with a QCoreApplication, so no display is needed. The generated moc file is included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(InUseTests)
#include "InUseTests.moc"
