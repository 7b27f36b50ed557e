/*
 * Builds a temporary tree laid out like sysfs and /dev and points the library at it. AddPci comes
 * first for an address, since Bind and AddIommuGroup put links into the device folder it creates.
 * nodes_ ties the interrupt nodes together: AddUio opens a FIFO and records it, Bind closes it
 * when the device leaves uio_pci_generic, and the destructor closes those still open. A setup step
 * that fails ends the process through qFatal, so a test does not go on with half a tree.
 */
#include "FakeSystem.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <keldro/sim/Control.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keldrotest {
namespace {

// Creates the parent folders as needed and replaces the content of an existing file.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
}

QString DeviceFolder(const QString &address)
{
    return "sys/bus/pci/devices/" + address;
}

} // namespace

FakeSystem::FakeSystem()
{
    if (!dir_.isValid()) {
        qFatal("no temporary folder");
    }
    keldro::UseSystemRoot(dir_.path().toStdString());
}

// dir_ deletes the tree only after this body has run, so the bank is replaced while its files
// still exist.
FakeSystem::~FakeSystem()
{
    // The library keeps nothing open in the tree once the bank is replaced.
    keldro::UseBank(keldro::sim::DefaultBank());
    for (const UioNode &node : nodes_) {
        if (node.fd >= 0) {
            close(node.fd);
        }
    }
}

QString FakeSystem::Path(const QString &relative) const
{
    return dir_.filePath(relative);
}

void FakeSystem::AddPci(const QString &address, uint16_t vendor, uint16_t device,
                        const std::vector<FakeBar> &bars)
{
    const QString folder = Path(DeviceFolder(address));
    WriteFile(folder + "/vendor", QByteArray("0x") + QByteArray::number(vendor, 16) + "\n");
    WriteFile(folder + "/device", QByteArray("0x") + QByteArray::number(device, 16) + "\n");
    QByteArray resource;
    for (int bar = 0; bar < 7; ++bar) { // six BARs and the ROM, as sysfs lists them
        // BARs beyond the given list count as size 0 and give a line of zeros, so the file has
        // seven lines whatever the caller passes.
        const FakeBar info =
            bar < static_cast<int>(bars.size()) ? bars[static_cast<std::size_t>(bar)] : FakeBar{};
        char line[80];
        // The second column is the last address, not the size: start 0xf0000000 with size 0x1000
        // gives 0xf0000fff. A line takes 57 characters, well within the buffer.
        std::snprintf(
            line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
            static_cast<unsigned long long>(info.start),
            static_cast<unsigned long long>(info.size > 0 ? info.start + info.size - 1 : 0),
            info.size == 0 ? 0ULL
            : info.io      ? 0x40101ULL
                           : 0x40200ULL);
        resource += line;
    }
    WriteFile(folder + "/resource", resource);
    QByteArray config(64, '\0');
    // Configuration space is little-endian, so 0x07 at offset 4 and 0x04 at offset 5 read as
    // 0x0407.
    config[4] = 0x07;
    config[5] = 0x04;
    config[0x3D] = 0x01; // interrupt pin A
    WriteFile(folder + "/config", config);
    Bind(address, "uio_pci_generic");
}

void FakeSystem::Bind(const QString &address, const QString &driver)
{
    const QString link = Path(DeviceFolder(address) + "/driver");
    // Removes the link itself, not the driver folder. QFile::link does not overwrite, so a rebind
    // would fail with the old link in place.
    QFile::remove(link);
    if (driver != "uio_pci_generic") {
        for (UioNode &node : nodes_) {
            // Entries of removed nodes stay in nodes_ with fd -1; the check skips them here and
            // keeps the destructor from closing a descriptor twice.
            if (node.address == address && node.fd >= 0) {
                close(node.fd);
                node.fd = -1;
                QFile::remove(Path("dev/" + node.name));
                QDir(Path(DeviceFolder(address) + "/uio/" + node.name)).removeRecursively();
            }
        }
    }
    if (driver.isEmpty()) {
        return;
    }
    const QString target = Path("sys/bus/pci/drivers/" + driver);
    QDir().mkpath(target);
    if (!QFile::link(target, link)) {
        qFatal("cannot link %s", qPrintable(link));
    }
}

void FakeSystem::AddIommuGroup(const QString &address, int group)
{
    const QString folder = Path("sys/kernel/iommu_groups/" + QString::number(group));
    QDir().mkpath(folder + "/devices");
    // The links run both ways, from device to group and from group to device. Calls with the same
    // group number share one folder, which is how several devices join a group.
    if (!QFile::link(folder, Path(DeviceFolder(address) + "/iommu_group")) ||
        !QFile::link(Path(DeviceFolder(address)), folder + "/devices/" + address)) {
        qFatal("cannot link the IOMMU group of %s", qPrintable(address));
    }
}

void FakeSystem::AddRegion(const QString &address, int bar, uint64_t size)
{
    // The bar number goes into the file name, so bar 2 gives resource2. The size is not compared
    // with the one AddPci listed.
    WriteFile(Path(DeviceFolder(address) + "/resource" + QString::number(bar)),
              QByteArray(static_cast<qsizetype>(size), '\0'));
}

int FakeSystem::AddUio(const QString &address, int n)
{
    const QString name = "uio" + QString::number(n);
    QDir().mkpath(Path(DeviceFolder(address) + "/uio/" + name));
    QDir().mkpath(Path("dev"));
    const QByteArray node = QFile::encodeName(Path("dev/" + name));
    // mkfifo fails on an existing name, so n must be unique among the live nodes of all devices;
    // it is free again once Bind has removed the node.
    if (mkfifo(node.constData(), 0600) != 0) {
        qFatal("cannot make %s", node.constData());
    }
    // Read-write: opening never blocks, and the FIFO stays open for the library.
    const int fd = open(node.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qFatal("cannot open %s", node.constData());
    }
    nodes_.push_back({address, name, fd});
    // The descriptor still belongs to this object, which closes it in Bind or the destructor; the
    // caller must not.
    return fd;
}

void FakeSystem::AddWatchdog(int n, const QByteArray &status)
{
    const QString name = "watchdog" + QString::number(n);
    WriteFile(Path("sys/class/watchdog/" + name + "/identity"), "Test timer\n");
    WriteFile(Path("sys/class/watchdog/" + name + "/status"), status + "\n");
    WriteFile(Path("sys/class/watchdog/" + name + "/nowayout"), "0\n");
    // An ordinary empty file, so bytes written to the watchdog stay there and Read can fetch them.
    WriteFile(Path("dev/" + name), {});
}

QByteArray FakeSystem::Read(const QString &relative, qint64 offset, qint64 size) const
{
    QFile file(Path(relative));
    // A missing file gives an empty array, the same as reading at the end of one.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) {
        return {};
    }
    return file.read(size);
}

void FakeSystem::Write(const QString &relative, qint64 offset, const QByteArray &bytes) const
{
    QFile file(Path(relative));
    // ReadWrite keeps the existing content, where WriteOnly would truncate it: 4 bytes at offset 8
    // change only bytes 8 to 11.
    if (!file.open(QIODevice::ReadWrite) || !file.seek(offset) ||
        file.write(bytes) != bytes.size()) {
        qFatal("cannot write %s", qPrintable(relative));
    }
}

QString FakeSystem::WriteBank(const QByteArray &text) const
{
    QDir().mkpath(Path("home"));
    // Set explicitly, because the modes of new folders and files depend on the umask.
    chmod(QFile::encodeName(Path("home")).constData(), 0700);
    const QString path = Path("home/bank.toml");
    WriteFile(path, text);
    chmod(QFile::encodeName(path).constData(), 0600);
    return path;
}

void FakeSystem::UseBankText(const QByteArray &text) const
{
    std::string error;
    // A refused text ends the process, so a test of refusals has to load the file from WriteBank
    // itself.
    const auto bank = keldro::LoadBankFile(WriteBank(text).toStdString(), error);
    if (!bank) {
        qFatal("bank refused: %s", error.c_str());
    }
    keldro::UseBank(*bank);
}

bool JournalHas(const std::string &function, const std::string &part)
{
    for (const keldro::Call &call : keldro::Journal()) {
        // Both conditions must hold for the same record; function has to match exactly, part
        // anywhere in the arguments.
        if (call.function == function && call.args.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

uint32_t LittleEndian(const QByteArray &bytes)
{
    uint32_t value = 0;
    for (qsizetype index = bytes.size() - 1; index >= 0; --index) {
        // Going from the last byte to the first leaves byte 0 lowest: 78 56 34 12 gives
        // 0x12345678. The cast prevents sign extension of bytes from 0x80 up. Empty input gives 0,
        // and of more than four bytes only the first four remain.
        value = value << 8 | static_cast<uint8_t>(bytes[index]);
    }
    return value;
}

} // namespace keldrotest
