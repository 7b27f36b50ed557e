/*
 * Finds the test VM's devices through sysfs and procfs, reads the kernel's interrupt counts and
 * thread states, and maps device registers into the test process. A PCI device is passed around as
 * its sysfs folder, as PciDevices returns it, and its driver, address, interrupt line and VFIO
 * group are derived from that path. Text and count lookups that fail give an empty string, list or
 * optional, which callers must check. Borrowing a VFIO BAR works only while this process already
 * holds the device's group open.
 */
#include "TestVm.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/vfio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace testvm {

namespace {

// An unreadable file and an empty one look the same to callers. Trimming drops the newline that
// sysfs values end with, which the exact comparisons below depend on.
QString ReadText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

} // namespace

bool Inside()
{
    const QStringList words = ReadText(QStringLiteral("/proc/cmdline")).split(u' ');
    // Matches a whole word of the kernel command line, so a longer word that merely contains this
    // one does not count.
    return words.contains(QStringLiteral("corvane_vm_guest=1"));
}

// True means the caller must stop, which main does before it creates the application.
bool RefuseOutside(const char *program)
{
    if (Inside())
        return false;
    std::fprintf(stderr,
                 "%s: refusing to run: this is not the test VM (tests/vm/run-vm.sh runs it "
                 "there); it would touch this machine's devices\n",
                 program);
    return true;
}

QStringList PciDevices(uint16_t vendor, uint16_t device, const QString &driver)
{
    const QString root = QStringLiteral("/sys/bus/pci/devices");
    // Same form as the sysfs files: four lowercase hex digits, zero padded, so 0x10 becomes
    // "0x0010".
    const QString ids = QStringLiteral("0x%1:0x%2")
                            .arg(vendor, 4, 16, QLatin1Char('0'))
                            .arg(device, 4, 16, QLatin1Char('0'));
    QStringList found;
    // entryList sorts by name: address order.
    for (const QString &name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = root + u'/' + name;
        const QString its = ReadText(folder + QStringLiteral("/vendor")) + u':' +
                            ReadText(folder + QStringLiteral("/device"));
        // Driver() is empty for an unbound device, so an empty driver argument would select those.
        if (its == ids && Driver(folder) == driver)
            found << folder;
    }
    return found;
}

std::optional<QString> PciDevice(uint16_t vendor, uint16_t device, const QString &driver)
{
    const QStringList found = PciDevices(vendor, device, driver);
    return found.isEmpty() ? std::nullopt : std::optional<QString>(found.first());
}

QString Driver(const QString &pci)
{
    const QString target = QFile::symLinkTarget(pci + QStringLiteral("/driver"));
    return target.isEmpty() ? QString() : target.section(u'/', -1);
}

std::optional<QString> Watchdog(const QString &identity)
{
    const QString root = QStringLiteral("/sys/class/watchdog");
    for (const QString &name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (ReadText(root + u'/' + name + QStringLiteral("/identity")) == identity)
            return QStringLiteral("/dev/") + name;
    }
    return std::nullopt;
}

std::optional<uint64_t> UioEvents(const QString &pci)
{
    const QStringList uio =
        QDir(pci + QStringLiteral("/uio")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // With more than one UIO node it would be unclear whose count to read, so anything but exactly
    // one gives no value.
    if (uio.size() != 1)
        return std::nullopt;
    bool ok = false;
    const uint64_t events =
        ReadText(pci + QStringLiteral("/uio/") + uio.first() + QStringLiteral("/event"))
            .toULongLong(&ok);
    return ok ? std::optional<uint64_t>(events) : std::nullopt;
}

std::optional<uint64_t> ProcInterrupts(const QString &name)
{
    QFile file(QStringLiteral("/proc/interrupts"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The header names one column per CPU; each line is "IRQ:", the counts,
    // then the chip, the source and the name.
    const qsizetype cpus =
        QString::fromLatin1(file.readLine()).split(u' ', Qt::SkipEmptyParts).size();
    while (!file.atEnd()) {
        const QStringList fields =
            QString::fromLatin1(file.readLine()).split(u' ', Qt::SkipEmptyParts);
        // With 2 CPUs, field 0 is the label and fields 1 and 2 are counts, so a line needs at
        // least 4 fields to have a name at all. This skips short summary lines. Only the last
        // field is compared, so on a shared line only the handler listed last can match.
        if (fields.size() <= cpus + 1 || fields.last().trimmed() != name)
            continue;
        // Any CPU may have taken the interrupt, so the columns are summed: 10 and 5 give 15.
        uint64_t count = 0;
        for (qsizetype cpu = 1; cpu <= cpus; ++cpu)
            count += fields[cpu].toULongLong();
        return count;
    }
    return std::nullopt;
}

// Counts this process's TIRQThread threads that sleep in the kernel on something other than a
// lock. A thread that ends during the scan reads as empty text and is skipped.
int WaitingWorkers()
{
    int waiting = 0;
    const QString tasks = QStringLiteral("/proc/self/task/");
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (ReadText(tasks + tid + QStringLiteral("/comm")) != QLatin1StringView("TIRQThread"))
            continue;
        const QString stat = ReadText(tasks + tid + QStringLiteral("/stat"));
        const QString wchan = ReadText(tasks + tid + QStringLiteral("/wchan"));
        // In "123 (TIRQThread) S 1" the state follows the last parenthesis, since the name before
        // it may hold spaces or parentheses itself. A futex sleep means a mutex or condition
        // variable, not a wait for an interrupt.
        if (stat.section(u')', -1).trimmed().startsWith(u'S') && !wchan.isEmpty() &&
            wchan != u'0' && !wchan.contains(QLatin1StringView("futex")))
            ++waiting;
    }
    return waiting;
}

QStringList OpenFiles()
{
    const QString folder = QStringLiteral("/proc/self/fd/");
    QStringList files;
    // QDir::System is needed to list descriptors that lead to device nodes, sockets or pipes.
    for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System))
        files << QFile::symLinkTarget(folder + fd);
    return files;
}

QStringList IrqActions(const QString &pci)
{
    const QString line = ReadText(pci + QStringLiteral("/irq"));
    // An interrupt number of 0 means the device has no line assigned.
    if (line.isEmpty() || line == u'0')
        return {};
    return ReadText(QStringLiteral("/sys/kernel/irq/%1/actions").arg(line))
        .split(u',', Qt::SkipEmptyParts);
}

Registers::Registers(int file, long long offset) : m_page(MAP_FAILED)
{
    // A negative file or offset leaves the page unmapped, so callers can pass a failed open or -1
    // straight in and check ok() afterwards.
    if (file >= 0 && offset >= 0)
        m_page = ::mmap(nullptr, PageSize, PROT_READ | PROT_WRITE, MAP_SHARED, file,
                        static_cast<off_t>(offset));
}

Registers::~Registers()
{
    if (m_page != MAP_FAILED)
        ::munmap(m_page, PageSize);
}

bool Registers::ok() const
{
    return m_page != MAP_FAILED;
}

QString PciCard(const QString &folder, const char *name, int base, const char *interrupts,
                const char *acknowledge)
{
    // The base is written in hex, so 8192 becomes 0x2000. The closing blank line lets callers join
    // several cards into one bank.
    return QStringLiteral("[[card]]\npci = \"%1\"\nname = \"%2\"\nbase = 0x%3\n"
                          "ports = \"bar0\"\nbars = [\"bar0\", \"bar0\", \"bar0\"]\n"
                          "interrupts = \"%4\"\nacknowledge = [ { region = \"bar0\", %5 } ]\n\n")
        .arg(Address(folder), QLatin1StringView(name), QString::number(base, 16),
             QLatin1StringView(interrupts), QLatin1StringView(acknowledge));
}

void SetUpE1000e(const Registers &nic)
{
    // Everything is masked first and unmasked last, so no interrupt can fire while the vectors are
    // half set up.
    nic.Write(E1000eMaskClear, 0xFFFFFFFF);
    // Writing back the causes just read clears them, so an old one does not show up as an
    // interrupt after the unmasking.
    nic.Write(E1000eCause, nic.Read(E1000eCause));
    nic.Write(E1000eVectors, E1000eOtherToVector0);
    nic.Write(E1000eExtendedControl, nic.Read(E1000eExtendedControl) | E1000eClearTimersOnEnable);
    nic.Write(E1000eMaskSet, E1000eOtherAndLink);
}

void EndE1000eThrottle(const Registers &nic)
{
    nic.Write(E1000eMaskSet, E1000eEveryCause);
    // Takes back only what the line above added; the causes in use stay unmasked throughout.
    nic.Write(E1000eMaskClear, E1000eEveryCause & ~E1000eOtherAndLink);
}

// Never null: a failed open or mapping shows only in ok().
SharedRegisters MapResource0(const QString &pci)
{
    const int file = ::open(qPrintable(pci + QStringLiteral("/resource0")), O_RDWR | O_CLOEXEC);
    // The mapping outlives the descriptor.
    auto mapped = std::make_shared<const Registers>(file, 0);
    if (file >= 0)
        ::close(file);
    return mapped;
}

SharedRegisters MapVfioBar0(int device)
{
    vfio_region_info info{};
    // The kernel rejects the request unless argsz holds the structure's size.
    info.argsz = sizeof info;
    info.index = VFIO_PCI_BAR0_REGION_INDEX;
    const bool mappable = ::ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &info) == 0 &&
                          (info.flags & VFIO_REGION_INFO_FLAG_MMAP) != 0 &&
                          info.size >= Registers::PageSize;
    return std::make_shared<const Registers>(device,
                                             mappable ? static_cast<long long>(info.offset) : -1);
}

QString GroupNode(const QString &pci)
{
    return QStringLiteral("/dev/vfio/") +
           QFile::symLinkTarget(pci + QStringLiteral("/iommu_group")).section(u'/', -1);
}

SharedRegisters BorrowVfioBar0(const QString &pci)
{
    const QString node = GroupNode(pci);
    const QString folder = QStringLiteral("/proc/self/fd/");
    // A VFIO group cannot be opened a second time while it is held, so the descriptor already open
    // in this process is looked up by its link target.
    for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(folder + fd) != node)
            continue;
        const int device = ::ioctl(fd.toInt(), VFIO_GROUP_GET_DEVICE_FD, qPrintable(Address(pci)));
        if (device < 0)
            return nullptr;
        // The mapping keeps the device open.
        auto mapped = MapVfioBar0(device);
        ::close(device);
        return mapped->ok() ? mapped : nullptr;
    }
    // Tells a group that is not open here apart from a failed ioctl, which leaves its own errno.
    errno = ENOENT;
    return nullptr;
}

QString Address(const QString &pci)
{
    return pci.section(u'/', -1);
}

// Returns the file's path, or an empty string if any step fails. Folder and file are restricted to
// the owner before the text is written.
QString PrivateFile(const QString &folder, const QString &name, const QString &text)
{
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return {};
    QFile file(folder + u'/' + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) || file.write(text.toUtf8()) < 0)
        return {};
    return file.fileName();
}

} // namespace testvm
