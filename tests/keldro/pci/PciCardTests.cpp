// PCI cards against stand-in files: their bank file keys, and registers and
// interrupts as the library reaches them through sysfs and /dev.
#include "support/FakeSystem.h"
#include "support/StderrCapture.h"

#include <KELDRO.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <array>
#include <cerrno>
#include <keldro/pci/PciCardSetup.h>
#include <optional>
#include <thread>
#include <unistd.h>

using keldrotest::FakeSystem;
using keldrotest::JournalHas;
using keldrotest::LittleEndian;
using keldrotest::StderrCapture;

namespace {

const QString kDevice = "0000:00:04.0";
const QString kFolder = "sys/bus/pci/devices/0000:00:04.0/";
constexpr uint64_t kIoStart = 0xC000;

// A card name as QueryCardInfo hands it in either edition's characters.
[[maybe_unused]] QString NameText(const char16_t *name)
{
    return QString::fromUtf16(name);
}
[[maybe_unused]] QString NameText(const char *name)
{
    return QString::fromUtf8(name);
}

// An edu-like card: BAR0 256 bytes of memory, BAR1 64 bytes of I/O.
void AddCard(FakeSystem &system)
{
    system.AddPci(kDevice, 0x1234, 0x11E8, {{0xFE000000, 0x100, false}, {kIoStart, 0x40, true}});
}

// The same card with BAR0's registers and an interrupt node; the descriptor
// that signals interrupts through it.
int AddInterruptingCard(FakeSystem &system)
{
    AddCard(system);
    system.AddRegion(kDevice, 0, 0x100);
    return system.AddUio(kDevice, 0);
}

struct WaitOutcome
{
    uint32_t result = 0;
    int error = 0;
    std::array<uint8_t, 6> samples{};
};

// A wait on a thread of its own, for the cases that block.
class BackgroundWait
{
public:
    explicit BackgroundWait(int32_t card, uint32_t groups = 0)
        : thread_([this, card, groups] {
              outcome_.result = groups == 0 ? WaitForIRQ(card)
                                            : COSWaitForIRQ(card, groups, outcome_.samples.data());
              outcome_.error = errno;
          })
    {
    }
    WaitOutcome Finish()
    {
        thread_.join();
        return outcome_;
    }

private:
    WaitOutcome outcome_;
    std::thread thread_;
};

void Signal(int fifo, uint32_t count)
{
    QCOMPARE(write(fifo, &count, sizeof count), static_cast<ssize_t>(sizeof count));
}

// Whether the process maps the stand-in file: a memory BAR the library holds.
bool Mapped(const FakeSystem &system, const QString &relative)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) &&
           maps.readAll().contains(QFile::encodeName(system.Path(relative)));
}

uint16_t Command(const FakeSystem &system)
{
    return static_cast<uint16_t>(LittleEndian(system.Read(kFolder + "config", 4, 2)));
}

} // namespace

class PciCardTests : public QObject
{
    Q_OBJECT

private slots:
    void pciCardKeys()
    {
        FakeSystem system;
        std::string error;
        const auto bank = keldro::LoadBankFile(system
                                                   .WriteBank(R"(allow_reboot = false
[[card]]
pci = "0000:00:1F.7"
ports = "bar0"
bars = ["bar2", "none", "io"]
interrupts = "none"
acknowledge = [ { region = "bar0", read = 0x24, write = 0x64 },
                { region = "io", write = 0x10, value = 1, width = 8 } ]
cos_region = "bar1"
cos_ports = [0x24, 0x25, 0x26]
)")
                                                   .toStdString(),
                                               error);
        QVERIFY2(bank, error.c_str());
        QCOMPARE(bank->cards.size(), 1u);
        const auto *found =
            dynamic_cast<const keldro::pci::PciCardSetup *>(bank->cards[0].device.get());
        QVERIFY(found != nullptr);
        const keldro::pci::PciCardSetup &real = *found;
        using keldro::pci::Region;
        QCOMPARE(real.address.device, uint8_t{0x1F});
        QCOMPARE(real.address.function, uint8_t{7});
        QVERIFY(!real.nameGiven && !real.deviceIdGiven && !real.baseGiven);
        QVERIFY((real.ports == Region{Region::Kind::Bar, 0}));
        QVERIFY((real.bars[0] == Region{Region::Kind::Bar, 2}));
        QVERIFY((real.bars[1] == Region{}));
        QVERIFY((real.bars[2] == Region{Region::Kind::FirstIo, 0}));
        QVERIFY(real.interrupts == keldro::pci::InterruptMode::None);
        QCOMPARE(real.acknowledge.size(), 2u);
        QCOMPARE(real.acknowledge[0].read, std::optional<uint32_t>(0x24));
        QCOMPARE(real.acknowledge[0].write, std::optional<uint32_t>(0x64));
        QCOMPARE(real.acknowledge[0].bytes, uint8_t{4});
        QCOMPARE(real.acknowledge[1].value, std::optional<uint32_t>(1));
        QCOMPARE(real.acknowledge[1].bytes, uint8_t{1});
        QVERIFY((real.cosRegion == Region{Region::Kind::Bar, 1}));
        QCOMPARE(real.cosPorts, (std::vector<uint32_t>{0x24, 0x25, 0x26}));
    }

    // "uio", the earlier name of "intx", means INTx on either driver.
    void interruptsKey_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("mode");
        using keldro::pci::InterruptMode;
        QTest::newRow("default") << QByteArray() << true << int(InterruptMode::Auto);
        QTest::newRow("auto") << QByteArray("interrupts = \"auto\"") << true
                              << int(InterruptMode::Auto);
        QTest::newRow("intx") << QByteArray("interrupts = \"intx\"") << true
                              << int(InterruptMode::Intx);
        QTest::newRow("uio") << QByteArray("interrupts = \"uio\"") << true
                             << int(InterruptMode::Intx);
        QTest::newRow("msi") << QByteArray("interrupts = \"msi\"") << true
                             << int(InterruptMode::Msi);
        QTest::newRow("msix") << QByteArray("interrupts = \"msix\"") << true
                              << int(InterruptMode::Msix);
        QTest::newRow("none") << QByteArray("interrupts = \"none\"") << true
                              << int(InterruptMode::None);
        QTest::newRow("upper case") << QByteArray("interrupts = \"MSI\"") << false << 0;
        QTest::newRow("msi-x") << QByteArray("interrupts = \"msi-x\"") << false << 0;
        QTest::newRow("not a string") << QByteArray("interrupts = 1") << false << 0;
    }

    void interruptsKey()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, accepted);
        QFETCH(int, mode);
        FakeSystem system;
        StderrCapture capture;
        std::string error;
        const auto bank = keldro::LoadBankFile(
            system.WriteBank("[[card]]\npci = \"0000:00:04.0\"\n" + line + "\n").toStdString(),
            error);
        if (!accepted) {
            QVERIFY(!bank);
            QVERIFY2(error.find(":3: 'interrupts' must be \"auto\", \"intx\", \"msi\", \"msix\" "
                                "or \"none\"") != std::string::npos,
                     error.c_str());
            return;
        }
        QVERIFY2(bank, error.c_str());
        const auto *setup =
            dynamic_cast<const keldro::pci::PciCardSetup *>(bank->cards.at(0).device.get());
        QVERIFY(setup != nullptr);
        QCOMPARE(int(setup->interrupts), mode);
    }

    // Domains of four to eight hex digits: some hosts number theirs from
    // 0x10000.
    void addresses_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<uint>("domain");
        QTest::newRow("four digits") << "0000:3f:1F.7" << true << 0u;
        QTest::newRow("five digits") << "10000:3f:1F.7" << true << 0x10000u;
        QTest::newRow("eight digits") << "FFFFABCD:3f:1F.7" << true << 0xFFFFABCDu;
        QTest::newRow("nine digits") << "123456789:3f:1F.7" << false << 0u;
        QTest::newRow("three digits") << "000:3f:1F.7" << false << 0u;
    }

    void addresses()
    {
        QFETCH(QString, given);
        QFETCH(bool, accepted);
        QFETCH(uint, domain);
        FakeSystem system;
        std::string error;
        const auto bank = keldro::LoadBankFile(
            system.WriteBank("[[card]]\ninterrupts = \"none\"\npci = \"" + given.toUtf8() + "\"\n")
                .toStdString(),
            error);
        if (!accepted) {
            QVERIFY(!bank);
            QVERIFY2(error.find("'pci' must be a PCI address") != std::string::npos, error.c_str());
            return;
        }
        QVERIFY2(bank, error.c_str());
        const auto *setup =
            dynamic_cast<const keldro::pci::PciCardSetup *>(bank->cards.at(0).device.get());
        QVERIFY(setup != nullptr);
        QVERIFY((setup->address == keldro::pci::PciAddress{domain, 0x3F, 0x1F, 7}));
    }

    // Reading and checking the bank file needs no device, and a register
    // file that appears later is opened at the next access.
    void devicesOpenWhenFirstNeeded()
    {
        FakeSystem system;
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\n");
        AddCard(system);
        uint32_t id = 0;
        uint32_t base = 0;
        uint32_t size = 64;
        KeldroChar name[64] = {};
        QCOMPARE(QueryCardInfo(0, &id, &base, &size, name), 1u);
        QCOMPARE(id, 0x11E8u);
        QCOMPARE(base, static_cast<uint32_t>(kIoStart));
        QCOMPARE(NameText(name), QString("PCI 0000:00:04.0 1234:11e8"));

        QCOMPARE(RelInPortB(0, 2), uint16_t{0xFF});
        QVERIFY(JournalHas("DeviceFault", "resource1"));
        system.AddRegion(kDevice, 1, 0x40);
        system.Write(kFolder + "resource1", 2, "\x5A");
        QCOMPARE(RelInPortB(0, 2), uint16_t{0x5A});
    }

    void registers()
    {
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x100);
        system.AddRegion(kDevice, 1, 0x40);
        system.UseBankText(
            "[[card]]\npci = \"0000:00:04.0\"\nbars = [\"bar0\", \"none\", \"io\"]\n");

        // The I/O BAR with pread/pwrite, little-endian at every width.
        QCOMPARE(RelOutPortL(0, 4, 0x11223344), 1u);
        QCOMPARE(system.Read(kFolder + "resource1", 4, 4), QByteArray("\x44\x33\x22\x11"));
        QCOMPARE(RelInPort(0, 5), uint16_t{0x2233});
        QCOMPARE(RelOutPort(0, 0x3E, 0xBEEF), 1u);
        QCOMPARE(RelInPortL(0, 0x3C), 0xBEEF0000u);
        // InPortB by absolute address reaches the card whose I/O BAR holds it.
        QCOMPARE(InPortB(static_cast<uint32_t>(kIoStart) + 7), uint16_t{0x11});
        QCOMPARE(InPortB(static_cast<uint32_t>(kIoStart) + 0x40), uint16_t{0xFF});

        // The memory BAR mapped, reached through the BAR numbers the file gives.
        QCOMPARE(OutBAR32(0, 1, 0x20, 0xCAFEF00D), 1u);
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource0", 0x20, 4)), 0xCAFEF00Du);
        QCOMPARE(InBAR16(0, 1, 0x22), uint16_t{0xCAFE});
        QCOMPARE(InBAR8(0, 3, 4), uint8_t{0x44});
        for (const uint8_t bar : {uint8_t{0}, uint8_t{2}, uint8_t{4}}) {
            QCOMPARE(InBAR8(0, bar, 0), uint8_t{0xFF});
            QCOMPARE(OutBAR8(0, bar, 0, 1), 0u);
        }

        // Outside a region: all ones, nothing written, a journal note.
        keldro::ClearJournal();
        QCOMPARE(RelInPortL(0, 0x3E), 0xFFFFFFFFu);
        QCOMPARE(RelOutPortB(0, 0x40, 1), 0u);
        QCOMPARE(OutBAR32(0, 1, 0xFE, 1), 0u);
        QCOMPARE(RelInPortB(0, 0xFFFFFFFF), uint16_t{0xFF});
        QCOMPARE(keldro::CallCount("OutOfRegion"), 4u);
        QVERIFY(JournalHas("OutOfRegion", "write of 1 bytes at 0x40 is outside the I/O BAR"));
        QCOMPARE(QFileInfo(system.Path(kFolder + "resource1")).size(), 0x40);
        QCOMPARE(system.Read(kFolder + "resource0", 0xFC, 4), QByteArray(4, '\0'));
    }

    void cardWithoutIoBarNeedsBase()
    {
        FakeSystem system;
        system.AddPci(kDevice, 0x1234, 0x11E8, {{0xFE000000, 0x100, false}});
        system.AddPci("0000:00:05.0", 0x1234, 0x11E8, {{0xFE001000, 0x100, false}});
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\nname = \"Edu\"\ndevice = 0x1B40\n"
                           "[[card]]\npci = \"0000:00:05.0\"\nbase = 0x2000\nports = \"bar0\"\n");
        uint32_t id = 0;
        QCOMPARE(QueryCardInfo(0, &id, nullptr, nullptr, nullptr), 0u);
        QVERIFY(JournalHas("DeviceFault", "no I/O BAR: give the card a 'base'"));
        uint32_t base = 0;
        uint32_t size = 16;
        KeldroChar name[16] = {};
        QCOMPARE(QueryCardInfo(1, &id, &base, &size, name), 1u);
        QCOMPARE(base, 0x2000u);
        QCOMPARE(id, 0x11E8u);
        // The given base and the ports region make its I/O range.
        system.AddRegion("0000:00:05.0", 0, 0x100);
        system.Write("sys/bus/pci/devices/0000:00:05.0/resource0", 0xFF, "\x77");
        QCOMPARE(InPortB(0x20FF), uint16_t{0x77});
        QCOMPARE(InPortB(0x2100), uint16_t{0xFF});
    }

    // A device that another driver owns, or none, is never opened: all
    // ones, nothing written, and the journal and stderr say whose it is and
    // how to give it to the library. Bound back, it is served again.
    void deviceOfAnotherDriverIsNeverTouched_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("told");
        QTest::newRow("another driver") << "nvme"
                                        << "bound to nvme, not uio_pci_generic";
        QTest::newRow("no driver") << QString() << "bound to no driver";
    }

    void deviceOfAnotherDriverIsNeverTouched()
    {
        QFETCH(QString, driver);
        QFETCH(QString, told);
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x100);
        system.AddRegion(kDevice, 1, 0x40);
        system.AddUio(kDevice, 0);
        system.Bind(kDevice, driver);
        system.UseBankText(
            "[[card]]\npci = \"0000:00:04.0\"\nbars = [\"bar0\", \"none\", \"io\"]\n");
        StderrCapture capture;
        QCOMPARE(RelOutPortL(0, 4, 0xDEAD), 0u);
        QCOMPARE(OutBAR32(0, 1, 0x10, 0xDEAD), 0u);
        QCOMPARE(RelInPortL(0, 4), 0xFFFFFFFFu);
        QCOMPARE(InBAR32(0, 1, 0x10), 0xFFFFFFFFu);
        errno = 0;
        QCOMPARE(WaitForIRQ(0), 0u);
        QCOMPARE(errno, ENODEV);
        const QByteArray said = capture.Take();
        QVERIFY2(said.contains(told.toUtf8()) && said.contains("driver_override"), said);
        QVERIFY2(said.contains("through VFIO (recommended") &&
                     said.contains("echo vfio-pci > /sys/bus/pci/devices/0000:00:04.0/"
                                   "driver_override"),
                 said);
        QVERIFY(JournalHas("DeviceFault", told.toStdString()));
        QCOMPARE(system.Read(kFolder + "resource1", 0, 0x40), QByteArray(0x40, '\0'));
        QCOMPARE(system.Read(kFolder + "resource0", 0, 0x100), QByteArray(0x100, '\0'));
        QCOMPARE(Command(system), uint16_t{0x0407});

        system.Bind(kDevice, "uio_pci_generic");
        QCOMPARE(RelOutPortL(0, 4, 0xBEEF), 1u);
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource1", 4, 4)), 0xBEEFu);
    }

    // After an unbind, nothing the library does reaches the device, with a
    // wait pending or not: an access refused as for another driver's device,
    // nothing written. A node that fails when the device goes (as UIO's do)
    // makes the library let go of its files at once, with no call under way;
    // without one (no interrupt pin, no node) each access reads the binding
    // first. Bound back, the card is served again.
    void nothingReachedAfterAnUnbind_data()
    {
        QTest::addColumn<QByteArray>("interrupts");
        QTest::addColumn<char>("pin");
        QTest::addColumn<bool>("node");
        QTest::addColumn<bool>("waited");  // a wait came and went before
        QTest::addColumn<bool>("atOnce");  // let go of before the next access
        QTest::addColumn<bool>("pending"); // a wait is pending at the unbind
        QTest::newRow("no wait, interrupts none")
            << QByteArray("none") << '\x01' << true << false << true << false;
        QTest::newRow("between two waits")
            << QByteArray("auto") << '\x01' << true << true << true << false;
        // The node's watch stands aside while a wait polls the node itself.
        QTest::newRow("during a wait")
            << QByteArray("auto") << '\x01' << true << true << true << true;
        QTest::newRow("no interrupt pin")
            << QByteArray("auto") << '\0' << true << false << false << false;
        QTest::newRow("no node") << QByteArray("none") << '\x01' << false << false << false
                                 << false;
    }

    void nothingReachedAfterAnUnbind()
    {
        QFETCH(QByteArray, interrupts);
        QFETCH(char, pin);
        QFETCH(bool, node);
        QFETCH(bool, waited);
        QFETCH(bool, atOnce);
        QFETCH(bool, pending);
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x100);
        system.AddRegion(kDevice, 1, 0x40);
        const int fifo = node ? system.AddUio(kDevice, 0) : -1;
        system.Write(kFolder + "config", 0x3D, QByteArray(1, pin));
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\nbars = [\"bar0\", \"none\", "
                           "\"io\"]\ninterrupts = \"" +
                           interrupts + "\"\n");
        if (waited) {
            BackgroundWait wait(0);
            QTRY_VERIFY(keldro::WaitPending(0));
            Signal(fifo, 1);
            QCOMPARE(wait.Finish().result, 1u);
        }
        QCOMPARE(RelOutPortL(0, 0x14, 0x1111), 1u);
        QCOMPARE(OutBAR32(0, 1, 0x10, 0x2222), 1u);
        QVERIFY(Mapped(system, kFolder + "resource0"));

        std::optional<BackgroundWait> blocked;
        if (pending) {
            blocked.emplace(0);
            QTRY_VERIFY(keldro::WaitPending(0));
        }
        system.Bind(kDevice, "nvme");
        if (pending) {
            const WaitOutcome outcome = blocked->Finish();
            QCOMPARE(outcome.result, 0u);
            QCOMPARE(outcome.error, ENODEV);
        }
        if (atOnce) {
            QTRY_VERIFY(!Mapped(system, kFolder + "resource0"));
        }
        StderrCapture capture;
        QCOMPARE(RelOutPortL(0, 0x14, 0xDEAD), 0u);
        QCOMPARE(OutBAR32(0, 1, 0x10, 0xDEAD), 0u);
        QCOMPARE(InBAR32(0, 1, 0x10), 0xFFFFFFFFu);
        QCOMPARE(RelInPortL(0, 0x14), 0xFFFFFFFFu);
        QVERIFY(!Mapped(system, kFolder + "resource0"));
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource1", 0x14, 4)), 0x1111u);
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource0", 0x10, 4)), 0x2222u);
        const QByteArray said = capture.Take();
        QVERIFY2(said.contains("bound to nvme, not uio_pci_generic"), said);
        // The wait that saw the unbind may have let go first.
        QVERIFY(JournalHas("DeviceFault", "the device left uio_pci_generic: the library let go") ||
                (pending && JournalHas("DeviceFault", "the interrupt node failed")));
        if (waited) {
            errno = 0;
            QCOMPARE(WaitForIRQ(0), 0u);
            QCOMPARE(errno, ENODEV);
        }

        system.Bind(kDevice, "uio_pci_generic");
        if (node) {
            system.AddUio(kDevice, 1);
        }
        QCOMPARE(RelOutPortL(0, 0x14, 0xBEEF), 1u);
        QCOMPARE(OutBAR32(0, 1, 0x10, 0xF00D), 1u);
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource1", 0x14, 4)), 0xBEEFu);
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource0", 0x10, 4)), 0xF00Du);
    }

    // Memory BARs take only naturally aligned 16- and 32-bit accesses; I/O
    // BARs take any.
    void misalignedAccessRefusedOnMemoryBars()
    {
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x100);
        system.AddRegion(kDevice, 1, 0x40);
        system.UseBankText(
            "[[card]]\npci = \"0000:00:04.0\"\nbars = [\"bar0\", \"none\", \"io\"]\n");
        system.Write(kFolder + "resource0", 0x20, "\x11\x22\x33\x44\x55\x66\x77\x88");
        keldro::ClearJournal();
        QCOMPARE(InBAR16(0, 1, 0x21), uint16_t{0xFFFF});
        QCOMPARE(InBAR32(0, 1, 0x22), 0xFFFFFFFFu);
        QCOMPARE(OutBAR32(0, 1, 0x21, 0), 0u);
        QCOMPARE(OutBAR16(0, 1, 0x23, 0), 0u);
        QCOMPARE(keldro::CallCount("Misaligned"), 4u);
        QVERIFY(JournalHas("Misaligned", "read of 2 bytes at 0x21 in BAR 0 is not aligned"));
        QCOMPARE(system.Read(kFolder + "resource0", 0x20, 8),
                 QByteArray("\x11\x22\x33\x44\x55\x66\x77\x88"));
        // Aligned and byte accesses go through, and so does any on I/O.
        QCOMPARE(InBAR16(0, 1, 0x22), uint16_t{0x4433});
        QCOMPARE(InBAR8(0, 1, 0x23), uint8_t{0x44});
        QCOMPARE(InBAR32(0, 1, 0x24), 0x88776655u);
        QCOMPARE(OutBAR32(0, 3, 0x1, 0x01020304), 1u);
        QCOMPARE(InBAR16(0, 3, 0x3), uint16_t{0x0102});
        QCOMPARE(keldro::CallCount("Misaligned"), 4u);
    }

    // A region is no larger than its file, whatever the resource table says.
    void regionNoLargerThanItsFile()
    {
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x80); // the table says 0x100
        system.UseBankText(
            "[[card]]\npci = \"0000:00:04.0\"\nbars = [\"bar0\", \"none\", \"none\"]\n");
        system.Write(kFolder + "resource0", 0x7C, "\x01\x02\x03\x04");
        QCOMPARE(InBAR32(0, 1, 0x7C), 0x04030201u);
        QCOMPARE(InBAR32(0, 1, 0x80), 0xFFFFFFFFu);
        QCOMPARE(OutBAR8(0, 1, 0xFF, 1), 0u);
        QVERIFY(JournalHas("OutOfRegion", "read of 4 bytes at 0x80 is outside BAR 0"));
        QCOMPARE(QFileInfo(system.Path(kFolder + "resource0")).size(), 0x80);
    }

    // On a memory BAR the ports of one 32-bit word come from one read of
    // it: a latch that clears when read would give the later ports nothing.
    // Each read of a word outside the region leaves one note, so the notes
    // count the reads.
    void eachCosWordReadOnce()
    {
        FakeSystem system;
        const int fifo = AddInterruptingCard(system);
        system.UseBankText(R"([[card]]
pci = "0000:00:04.0"
ports = "bar0"
base = 0x2000
cos_ports = [0x200, 0x201, 0x202, 0x24, 0x25, 0x28]
)");
        system.Write(kFolder + "resource0", 0x24, "\xA1\xA2\xA3\xA4\xB1");
        BackgroundWait wait(0, 2);
        QTRY_VERIFY(keldro::WaitPending(0));
        keldro::ClearJournal();
        Signal(fifo, 1);
        const WaitOutcome outcome = wait.Finish();
        QCOMPARE(outcome.result, 1u);
        QCOMPARE(outcome.samples, (std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xA1, 0xA2, 0xB1}));
        QCOMPARE(keldro::CallCount("OutOfRegion"), 1u);
    }

    // An acknowledge step that fails leaves INTx masked, so a card that
    // holds its interrupt cannot storm; the interrupt that came is
    // delivered, the next wait fails with EIO and says why, and the wait
    // after that opens the node again, which unmasks.
    void failedAcknowledgeLeavesIntxMasked()
    {
        FakeSystem system;
        const int fifo = AddInterruptingCard(system);
        system.UseBankText(R"([[card]]
pci = "0000:00:04.0"
acknowledge = [ { region = "bar0", read = 0x400, write = 0x64 } ]
)");
        BackgroundWait first(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        QCOMPARE(Command(system), uint16_t{0x0007});
        system.Write(kFolder + "config", 4, "\x07\x04"); // the kernel masks at the interrupt
        Signal(fifo, 1);
        QCOMPARE(first.Finish().result, 1u);
        QCOMPARE(Command(system), uint16_t{0x0407});
        QVERIFY(JournalHas("DeviceFault", "acknowledge step reading BAR 0 failed"));

        errno = 0;
        QCOMPARE(WaitForIRQ(0), 0u);
        QCOMPARE(errno, EIO);
        QCOMPARE(Command(system), uint16_t{0x0407});

        BackgroundWait again(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        QCOMPARE(Command(system), uint16_t{0x0007});
        QCOMPARE(AbortRequest(0), 1u);
        QCOMPARE(again.Finish().error, ECANCELED);
    }

    // A plain file in place of the interrupt node would poll readable for
    // ever: the wait refuses it instead of spinning.
    void interruptNodeMustBeACharacterDevice()
    {
        FakeSystem system;
        AddCard(system);
        QVERIFY(QDir().mkpath(system.Path(kFolder + "uio/uio5")));
        QVERIFY(QDir().mkpath(system.Path("dev")));
        QFile node(system.Path("dev/uio5"));
        QVERIFY(node.open(QIODevice::WriteOnly));
        node.close();
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\n");
        errno = 0;
        QCOMPARE(WaitForIRQ(0), 0u);
        QCOMPARE(errno, ENODEV);
        QVERIFY(JournalHas("DeviceFault", "is not a character device"));
    }

    // INTx without acknowledge steps is allowed, with a warning at load.
    void intxWithoutAcknowledgeWarned()
    {
        FakeSystem system;
        for (const auto &[text, warned] :
             {std::pair{QByteArray("[[card]]\npci = \"0000:00:04.0\"\n"), false},
              std::pair{QByteArray("[[card]]\npci = \"0000:00:04.0\"\ninterrupts = \"none\"\n"),
                        false},
              std::pair{QByteArray("[[card]]\npci = \"0000:00:04.0\"\nacknowledge = [ { region "
                                   "= \"bar0\", write = 0x64, value = 1 } ]\n"),
                        false},
              std::pair{QByteArray("[[card]]\npci = \"0000:00:04.0\"\ninterrupts = \"intx\"\n"),
                        true},
              std::pair{QByteArray("[[card]]\npci = \"0000:00:04.0\"\ninterrupts = \"msi\"\n"),
                        false},
              std::pair{QByteArray("[[card]]\npci = \"0000:00:04.0\"\ninterrupts = \"msix\"\n"),
                        false}}) {
            StderrCapture capture;
            std::string error;
            QVERIFY2(keldro::LoadBankFile(system.WriteBank(text).toStdString(), error),
                     error.c_str());
            const QByteArray said = capture.Take();
            QCOMPARE(said.contains("0000:00:04.0 (bank file line 1) takes INTx interrupts "
                                   "without 'acknowledge' steps"),
                     warned);
        }
        // Under "auto" the card tells at first use whether it takes INTx:
        // under uio_pci_generic it does, and the warning comes then, once.
        AddCard(system);
        system.AddRegion(kDevice, 1, 0x40);
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\n");
        StderrCapture capture;
        QCOMPARE(RelInPortB(0, 0), uint16_t{0});
        QCOMPARE(RelInPortB(0, 1), uint16_t{0});
        const QByteArray said = capture.Take();
        QCOMPARE(said.count("takes INTx interrupts (interrupts = \"auto\") without 'acknowledge' "
                            "steps"),
                 1);
    }

    // Each interrupt: change-of-state samples first, then the card's own
    // acknowledge, then INTx unmasked in the command register.
    void interruptServed()
    {
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x100);
        const int fifo = system.AddUio(kDevice, 3);
        system.UseBankText(R"([[card]]
pci = "0000:00:04.0"
ports = "bar0"
base = 0x2000
acknowledge = [ { region = "bar0", read = 0x24, write = 0x64 },
                { region = "bar0", write = 0x24, value = 0 } ]
cos_ports = [0x24, 0x25, 0x26]
)");
        system.Write(kFolder + "resource0", 0x24, "\x11\x22\x33\x44");
        BackgroundWait wait(0, 2);
        QTRY_VERIFY(keldro::WaitPending(0));
        // Opening the node unmasks what an earlier interrupt left masked.
        QCOMPARE(Command(system), uint16_t{0x0007});
        system.Write(kFolder + "config", 4, "\x07\x04");
        Signal(fifo, 1);
        const WaitOutcome outcome = wait.Finish();
        QCOMPARE(outcome.result, 1u);
        QCOMPARE(outcome.samples, (std::array<uint8_t, 6>{0x11, 0x22, 0x33, 0xFF, 0xFF, 0xFF}));
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource0", 0x64, 4)), 0x44332211u);
        QCOMPARE(LittleEndian(system.Read(kFolder + "resource0", 0x24, 4)), 0u);
        QCOMPARE(Command(system), uint16_t{0x0007});
        QCOMPARE(keldro::DeliveredInterrupts(0), 1u);
    }

    // Reading a register may change a card's state: a generic wait reads no
    // change-of-state port, a change-of-state wait only its own groups'.
    // Ports outside the region show in the journal when they are read.
    void onlyTheGroupsAskedForAreRead()
    {
        FakeSystem system;
        const int fifo = AddInterruptingCard(system);
        system.UseBankText(R"([[card]]
pci = "0000:00:04.0"
ports = "bar0"
base = 0x2000
cos_ports = [0x200, 0x201, 0x202, 0x300, 0x301, 0x302]
)");
        BackgroundWait generic(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        Signal(fifo, 1);
        QCOMPARE(generic.Finish().result, 1u);
        QVERIFY(!JournalHas("OutOfRegion", "outside"));

        BackgroundWait oneGroup(0, 1);
        QTRY_VERIFY(keldro::WaitPending(0));
        Signal(fifo, 2);
        const WaitOutcome outcome = oneGroup.Finish();
        QCOMPARE(outcome.result, 1u);
        QCOMPARE(outcome.samples, (std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0, 0, 0}));
        QVERIFY(JournalHas("OutOfRegion", "at 0x200 is outside"));
        QVERIFY(!JournalHas("OutOfRegion", "at 0x300"));
    }

    // Several interrupts counted between two waits give as many waits.
    void noInterruptLost()
    {
        FakeSystem system;
        AddCard(system);
        const int fifo = system.AddUio(kDevice, 0);
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\n");
        BackgroundWait first(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        Signal(fifo, 7);
        QCOMPARE(first.Finish().result, 1u);
        Signal(fifo, 11); // four more
        for (int wait = 0; wait < 4; ++wait) {
            QCOMPARE(WaitForIRQ(0), 1u);
        }
        QCOMPARE(keldro::DeliveredInterrupts(0), 5u);
        BackgroundWait blocked(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        QCOMPARE(AbortRequest(0), 1u);
        QCOMPARE(blocked.Finish().result, 0u);
        QCOMPARE(keldro::DeliveredInterrupts(0), 5u);
    }

    void abortAndBusy()
    {
        FakeSystem system;
        AddCard(system);
        const int fifo = system.AddUio(kDevice, 0);
        system.UseBankText(
            "[[card]]\npci = \"0000:00:04.0\"\n"
            "[[card]]\npci = \"0000:00:05.0\"\ninterrupts = \"none\"\nbase = 0x100\n");
        QCOMPARE(AbortRequest(0), 0u);
        BackgroundWait wait(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        errno = 0;
        QCOMPARE(WaitForIRQ(0), 0u);
        QCOMPARE(errno, EBUSY);
        QVERIFY(keldro::WaitPending(0));
        QCOMPARE(AbortRequest(0), 1u);
        const WaitOutcome aborted = wait.Finish();
        QCOMPARE(aborted.result, 0u);
        QCOMPARE(aborted.error, ECANCELED);
        QCOMPARE(AbortRequest(0), 0u);
        // Nothing is remembered: the next wait takes the next interrupt.
        BackgroundWait next(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        Signal(fifo, 1);
        QCOMPARE(next.Finish().result, 1u);

        // A card without interrupts blocks until aborted.
        BackgroundWait quiet(1);
        QTRY_VERIFY(keldro::WaitPending(1));
        QCOMPARE(AbortRequest(1), 1u);
        QCOMPARE(quiet.Finish().error, ECANCELED);
    }

    // A card bound to vfio-pci goes through VFIO only, never through its
    // sysfs register or config files; where VFIO cannot be reached the card
    // is refused with the reason, as a device of another driver is.
    void vfioRefusedWithTheReason_data()
    {
        QTest::addColumn<bool>("group");
        QTest::addColumn<QString>("container"); // "": none, else its content
        QTest::addColumn<QString>("told");      // <root>: the stand-in system's
        QTest::newRow("no IOMMU group") << false << QString() << "has no IOMMU group";
        QTest::newRow("no container") << true << QString()
                                      << "cannot open the VFIO container: <root>/dev/vfio/vfio: No "
                                         "such file or directory (the "
                                         "kernel offers none: load vfio-pci";
        QTest::newRow("not a container")
            << true << "plain"
            << "<root>/dev/vfio/vfio is no VFIO container of API version 0";
    }

    void vfioRefusedWithTheReason()
    {
        QFETCH(bool, group);
        QFETCH(QString, container);
        QFETCH(QString, told);
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x100);
        system.AddRegion(kDevice, 1, 0x40);
        system.AddUio(kDevice, 0);
        system.Bind(kDevice, "vfio-pci");
        if (group) {
            system.AddIommuGroup(kDevice, 7);
        }
        if (!container.isEmpty()) {
            QVERIFY(QDir().mkpath(system.Path("dev/vfio")));
            system.Write("dev/vfio/vfio", 0, container.toUtf8());
        }
        system.UseBankText(
            "[[card]]\npci = \"0000:00:04.0\"\nbars = [\"bar0\", \"none\", \"io\"]\n");
        StderrCapture capture;
        QCOMPARE(RelOutPortL(0, 4, 0xDEAD), 0u);
        QCOMPARE(OutBAR32(0, 1, 0x10, 0xDEAD), 0u);
        QCOMPARE(InBAR32(0, 1, 0x10), 0xFFFFFFFFu);
        errno = 0;
        QCOMPARE(WaitForIRQ(0), 0u);
        QCOMPARE(errno, ENODEV);
        const QByteArray said = capture.Take();
        const QString expected = QString(told).replace("<root>/dev", system.Path("dev"));
        QVERIFY2(said.contains(expected.toUtf8()), said);
        QVERIFY(JournalHas("DeviceFault", expected.toStdString()));
        QCOMPARE(system.Read(kFolder + "resource1", 0, 0x40), QByteArray(0x40, '\0'));
        QCOMPARE(system.Read(kFolder + "resource0", 0, 0x100), QByteArray(0x100, '\0'));
        QCOMPARE(Command(system), uint16_t{0x0407});
    }

    // uio_pci_generic serves INTx, and only on a card with an interrupt pin:
    // an interrupts key it cannot serve refuses the card at its first use,
    // with the reason; "auto" on a card without a pin waits for an abort.
    void interruptsOnUio_data()
    {
        QTest::addColumn<QByteArray>("interrupts");
        QTest::addColumn<char>("pin");
        QTest::addColumn<QString>("outcome"); // "interrupt", "blocks" or the refusal
        QTest::newRow("auto") << QByteArray("auto") << '\x01' << "interrupt";
        QTest::newRow("intx") << QByteArray("intx") << '\x01' << "interrupt";
        QTest::newRow("uio") << QByteArray("uio") << '\x01' << "interrupt";
        QTest::newRow("auto without a pin") << QByteArray("auto") << '\0' << "blocks";
        QTest::newRow("intx without a pin")
            << QByteArray("intx") << '\0' << "the card has no INTx interrupt";
        QTest::newRow("msi") << QByteArray("msi") << '\x01'
                             << "interrupts = \"msi\", but uio_pci_generic serves INTx only";
        QTest::newRow("msix") << QByteArray("msix") << '\x01'
                              << "interrupts = \"msix\", but uio_pci_generic serves INTx only";
    }

    void interruptsOnUio()
    {
        QFETCH(QByteArray, interrupts);
        QFETCH(char, pin);
        QFETCH(QString, outcome);
        FakeSystem system;
        const int fifo = AddInterruptingCard(system);
        system.Write(kFolder + "config", 0x3D, QByteArray(1, pin));
        system.Write(kFolder + "resource0", 0, QByteArray("\xED\x00\x00\x01", 4));
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\nbase = 0x2000\nports = \"bar0\"\n"
                           "interrupts = \"" +
                           interrupts + "\"\n");
        keldro::ClearJournal();
        StderrCapture capture;
        if (outcome != "interrupt" && outcome != "blocks") {
            QCOMPARE(RelInPortL(0, 0), 0xFFFFFFFFu);
            errno = 0;
            QCOMPARE(WaitForIRQ(0), 0u);
            QCOMPARE(errno, ENODEV);
            QVERIFY2(capture.Take().contains(outcome.toUtf8()), qPrintable(outcome));
            QVERIFY(JournalHas("DeviceFault", outcome.toStdString()));
            QCOMPARE(Command(system), uint16_t{0x0407});
            return;
        }
        QCOMPARE(RelInPortL(0, 0), 0x010000EDu);
        BackgroundWait wait(0);
        QTRY_VERIFY(keldro::WaitPending(0));
        if (outcome == "interrupt") {
            QCOMPARE(Command(system), uint16_t{0x0007});
            Signal(fifo, 1);
            QCOMPARE(wait.Finish().result, 1u);
            return;
        }
        QVERIFY(JournalHas("DeviceNote", "the card has no interrupt (its interrupt pin is 0)"));
        QCOMPARE(AbortRequest(0), 1u);
        QCOMPARE(wait.Finish().error, ECANCELED);
        QCOMPARE(Command(system), uint16_t{0x0407});
    }

    void unboundDeviceFailsTheWait()
    {
        FakeSystem system;
        AddCard(system);
        system.UseBankText("[[card]]\npci = \"0000:00:04.0\"\n");
        errno = 0;
        QCOMPARE(WaitForIRQ(0), 0u);
        QCOMPARE(errno, ENODEV);
        QVERIFY(JournalHas("DeviceFault", "not bound to uio_pci_generic"));
        QVERIFY(!keldro::WaitPending(0));
    }
};

QTEST_GUILESS_MAIN(PciCardTests)
#include "PciCardTests.moc"
