// PCI cards bound to vfio-pci, against a stand-in of the kernel's VFIO
// (StandInVfio.h): what the library makes of the kernel's answers, and
// when a card's interrupts are armed, on both paths.
#include "StandInVfio.h"
#include "support/FakeSystem.h"
#include "support/StderrCapture.h"

#include <KELDRO.h>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/vfio.h>
#include <memory>
#include <thread>
#include <unistd.h>

using keldrotest::FakeSystem;
using keldrotest::IrqCall;
using keldrotest::JournalHas;
using keldrotest::LittleEndian;
using keldrotest::StandInVfio;
using keldrotest::StderrCapture;
using keldrotest::VfioRegion;
using keldrotest::VfioSetup;

Q_DECLARE_METATYPE(VfioRegion)

namespace {

const QString kDevice = "0000:00:04.0";
const QString kFolder = "sys/bus/pci/devices/0000:00:04.0/";
constexpr uint32_t kInfoSize = sizeof(vfio_region_info);
constexpr uint32_t kStatus = 0x24; // the stand-in card's interrupt status
constexpr uint32_t kAcknowledge = 0x64;

// An edu-like card: BAR0 256 bytes of memory, BAR1 64 bytes of I/O.
void AddCard(FakeSystem &system)
{
    system.AddPci(kDevice, 0x1234, 0x11E8, {{0xFE000000, 0x100, false}, {0xC000, 0x40, true}});
}

QByteArray BankText(const char *interrupts)
{
    return QByteArray(R"([[card]]
pci = "0000:00:04.0"
base = 0x2000
ports = "bar0"
acknowledge = [ { region = "bar0", read = 0x24, write = 0x64 } ]
interrupts = ")") +
           interrupts + "\"\n";
}

template <typename T> QByteArray Bytes(const T &value)
{
    return {reinterpret_cast<const char *>(&value), sizeof value};
}

// A capability that maps nothing, pointing at next.
QByteArray TypeCap(uint32_t next)
{
    vfio_region_info_cap_type cap{};
    cap.header = {VFIO_REGION_INFO_CAP_TYPE, 1, next};
    return Bytes(cap);
}

// A sparse-mmap capability that claims areas areas and holds one.
QByteArray SparseCap(uint32_t next, uint32_t areas)
{
    vfio_region_info_cap_sparse_mmap cap{};
    cap.header = {VFIO_REGION_INFO_CAP_SPARSE_MMAP, 1, next};
    cap.nr_areas = areas;
    return Bytes(cap) + Bytes(vfio_region_sparse_mmap_area{0, 0x1000});
}

VfioRegion Bar0(QByteArray caps = {}, uint32_t capOffset = kInfoSize)
{
    return {0x100, true, std::move(caps), capOffset};
}

struct WaitOutcome
{
    uint32_t result = 0;
    int error = 0;
};

// A wait on a thread of its own, for the cases that block.
class BackgroundWait
{
public:
    BackgroundWait()
        : thread_([this] {
              outcome_.result = WaitForIRQ(0);
              outcome_.error = errno;
          })
    {
    }
    // A test that failed before the wait ended ends it.
    ~BackgroundWait()
    {
        if (thread_.joinable()) {
            AbortRequest(0);
            thread_.join();
        }
    }
    BackgroundWait(const BackgroundWait &) = delete;
    BackgroundWait &operator=(const BackgroundWait &) = delete;

    WaitOutcome Finish()
    {
        thread_.join();
        return outcome_;
    }

private:
    WaitOutcome outcome_;
    std::thread thread_;
};

const char *IndexName(uint32_t index)
{
    switch (index) {
    case VFIO_PCI_INTX_IRQ_INDEX:
        return "intx";
    case VFIO_PCI_MSI_IRQ_INDEX:
        return "msi";
    default:
        return "msix";
    }
}

} // namespace

class VfioTests : public QObject
{
    Q_OBJECT

private slots:
    // The capability chain of a region comes from the kernel: a chain that
    // loops, goes back or leaves the information refuses the region (all
    // ones, the reason in the journal) rather than hang the library with
    // the bank's lock held. A sound chain is followed to its sparse map.
    void capabilityChain_data()
    {
        QTest::addColumn<VfioRegion>("bar0");
        QTest::addColumn<bool>("accepted");
        constexpr uint32_t second = kInfoSize + sizeof(vfio_region_info_cap_type);
        QTest::newRow("sparse map after another capability")
            << Bar0(TypeCap(second) + SparseCap(0, 1)) << true;
        QTest::newRow("no capability") << Bar0() << true;
        QTest::newRow("points at itself") << Bar0(TypeCap(kInfoSize)) << false;
        QTest::newRow("points back") << Bar0(TypeCap(second) + TypeCap(kInfoSize)) << false;
        QTest::newRow("next past the end") << Bar0(TypeCap(0x1000)) << false;
        QTest::newRow("first inside the fixed part") << Bar0(TypeCap(0), 8) << false;
        QTest::newRow("more sparse areas than there is room for")
            << Bar0(SparseCap(0, 1000)) << false;
    }

    void capabilityChain()
    {
        QFETCH(VfioRegion, bar0);
        QFETCH(bool, accepted);
        FakeSystem system;
        AddCard(system);
        VfioSetup setup;
        setup.bars[0] = bar0;
        StandInVfio vfio(system, kDevice, setup);
        vfio.Write(0, 0x10, "\x44\x33\x22\x11");
        system.UseBankText(BankText("none"));
        auto read = std::make_shared<std::atomic<uint32_t>>(0);
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread([read, done] {
            *read = RelInPortL(0, 0x10);
            *done = true;
        }).detach();
        if (!QTest::qWaitFor([&done] { return bool(*done); }, 30000)) {
            // The library spins with the bank's lock held: nothing else can run.
            qFatal("the register read never returned");
        }
        QCOMPARE(uint32_t(*read), accepted ? 0x11223344u : 0xFFFFFFFFu);
        QCOMPARE(JournalHas("DeviceFault", "capability"), !accepted);
    }

    // Asked for more MSI or MSI-X vectors than it can give, the kernel
    // answers how many it can (a positive count, errno untouched): the
    // library takes that many and says which vectors are served, and the
    // entries past them stay masked. A refusal names the kernel's errno.
    void fewerVectorsThanAsked_data()
    {
        QTest::addColumn<uint32_t>("index");
        QTest::addColumn<uint32_t>("vectors");
        QTest::addColumn<uint32_t>("given");
        QTest::addColumn<int>("refused"); // errno of every enable; 0: none
        QTest::addColumn<QString>("told");
        QTest::newRow("msix, 3 of 8")
            << uint32_t{VFIO_PCI_MSIX_IRQ_INDEX} << 8u << 3u << 0
            << "the kernel gives 3 of the 8 MSI-X vectors asked: vectors 0 to 2 are served; "
               "the card's entries 3 to 7 stay masked, so an interrupt it signals on them is "
               "not heard";
        QTest::newRow("msix, 1 of 2")
            << uint32_t{VFIO_PCI_MSIX_IRQ_INDEX} << 2u << 1u << 0
            << "the kernel gives 1 of the 2 MSI-X vectors asked: vector 0 is served; the "
               "card's entry 1 stays masked";
        QTest::newRow("msi, 1 of 4")
            << uint32_t{VFIO_PCI_MSI_IRQ_INDEX} << 4u << 1u << 0
            << "the kernel gives 1 of the 4 MSI vectors asked: vector 0 is served, and the card "
               "is told to send every interrupt there";
        QTest::newRow("msix refused")
            << uint32_t{VFIO_PCI_MSIX_IRQ_INDEX} << 8u << 8u << ENOSPC
            << "cannot enable MSI-X through VFIO: VFIO_DEVICE_SET_IRQS: No space left on device";
    }

    void fewerVectorsThanAsked()
    {
        QFETCH(uint32_t, index);
        QFETCH(uint32_t, vectors);
        QFETCH(uint32_t, given);
        QFETCH(int, refused);
        QFETCH(QString, told);
        FakeSystem system;
        AddCard(system);
        VfioSetup setup;
        setup.irqs[index] = vectors;
        setup.vectorsGiven = given;
        setup.enableError = refused;
        setup.bars[0] = Bar0();
        StandInVfio vfio(system, kDevice, setup);
        system.UseBankText(BankText(IndexName(index)));
        StderrCapture capture;
        if (refused != 0) {
            errno = EEXIST; // what an earlier call may have left
            QCOMPARE(WaitForIRQ(0), 0u);
            QCOMPARE(errno, ENODEV);
            const QByteArray said = capture.Take();
            QVERIFY2(said.contains(told.toUtf8()) && !said.contains("File exists"), said);
            QVERIFY(JournalHas("DeviceFault", told.toStdString()));
            return;
        }
        BackgroundWait wait;
        QTRY_VERIFY(keldro::WaitPending(0));
        QCOMPARE(vfio.Enabled(index), given);
        std::vector<uint32_t> asked;
        for (const IrqCall &call : vfio.IrqCalls()) {
            if (call.index == index && call.count > 0) {
                asked.push_back(call.count);
            }
        }
        QCOMPARE(asked, (std::vector<uint32_t>{vectors, given}));
        const QByteArray said = capture.Take();
        QVERIFY2(said.contains(told.toUtf8()), said);
        QVERIFY(JournalHas("DeviceNote", told.toStdString()));
        QVERIFY(!vfio.Signal(index, given));
        QVERIFY(vfio.Signal(index, given - 1));
        QCOMPARE(wait.Finish().result, 1u);
    }

    // Without interrupt remapping the kernel refuses the type 1 IOMMU with
    // EPERM: the message says so and what the module option would cost, not
    // that the user lacks a permission; nothing of VFIO stays open.
    void iommuWithoutInterruptRemapping()
    {
        FakeSystem system;
        AddCard(system);
        VfioSetup setup;
        setup.setIommuError = EPERM;
        setup.bars[0] = Bar0();
        StandInVfio vfio(system, kDevice, setup);
        system.UseBankText(BankText("none"));
        StderrCapture capture;
        QCOMPARE(RelInPortL(0, 0), 0xFFFFFFFFu);
        const QByteArray said = capture.Take();
        QVERIFY2(said.contains("cannot set the VFIO container's IOMMU") &&
                     said.contains("no interrupt remapping") &&
                     said.contains("allow_unsafe_interrupts=1") &&
                     said.contains("every VFIO group attached after"),
                 said);
        QVERIFY2(!said.contains("keldro group") && !said.contains("udev rule"), said);
        QVERIFY(JournalHas("DeviceFault", "allow_unsafe_interrupts=1"));
        QCOMPARE(vfio.OpenContainers(), 0);
        QCOMPARE(vfio.OpenDevices(), 0);
    }

    // A card's interrupts are armed at its first use: an interrupt the card
    // signals after a register access, before any wait, is delivered at the
    // next wait and acknowledged, under vfio-pci (INTx, MSI, MSI-X) as under
    // uio_pci_generic. Opened anew after vfio-pci took the card back, they
    // are armed again at the next access.
    void interruptAfterFirstUse_data()
    {
        QTest::addColumn<bool>("vfio");
        QTest::addColumn<uint32_t>("index");
        QTest::newRow("uio intx") << false << uint32_t{VFIO_PCI_INTX_IRQ_INDEX};
        QTest::newRow("vfio intx") << true << uint32_t{VFIO_PCI_INTX_IRQ_INDEX};
        QTest::newRow("vfio msi") << true << uint32_t{VFIO_PCI_MSI_IRQ_INDEX};
        QTest::newRow("vfio msix") << true << uint32_t{VFIO_PCI_MSIX_IRQ_INDEX};
    }

    void interruptAfterFirstUse()
    {
        QFETCH(bool, vfio);
        QFETCH(uint32_t, index);
        FakeSystem system;
        AddCard(system);
        system.AddRegion(kDevice, 0, 0x100);
        const int fifo = system.AddUio(kDevice, 0);
        VfioSetup setup;
        setup.irqs[VFIO_PCI_MSIX_IRQ_INDEX] = 4;
        setup.bars[0] = Bar0();
        std::unique_ptr<StandInVfio> standIn;
        if (vfio) {
            standIn = std::make_unique<StandInVfio>(system, kDevice, setup);
        }
        // The card's status register, as the card sets it when it interrupts.
        uint32_t uioCount = 0; // uio_pci_generic's count
        const auto raise = [&](const QByteArray &status) {
            if (standIn) {
                standIn->Write(0, kStatus, status);
                return standIn->Signal(index, 0);
            }
            system.Write(kFolder + "resource0", kStatus, status);
            system.Write(kFolder + "config", 4, "\x07\x04"); // the kernel masks INTx
            ++uioCount;
            return write(fifo, &uioCount, sizeof uioCount) == sizeof uioCount;
        };
        const auto acknowledged = [&] {
            return LittleEndian(standIn ? standIn->Read(0, kAcknowledge, 4)
                                        : system.Read(kFolder + "resource0", kAcknowledge, 4));
        };
        system.UseBankText(BankText(IndexName(index)));

        QCOMPARE(RelOutPortL(0, 0x60, 1), 1u); // the card's first use
        if (!vfio) {
            // Unmasked at once: an INTx the card holds fires now.
            QCOMPARE(LittleEndian(system.Read(kFolder + "config", 4, 2)), 0x0007u);
        }
        QVERIFY(raise(QByteArray("\x01\x00\x00\x00", 4)));
        QCOMPARE(WaitForIRQ(0), 1u);
        QCOMPARE(keldro::DeliveredInterrupts(0), 1u);
        QCOMPARE(acknowledged(), 1u);
        const int unmasks = standIn ? standIn->Unmasks() : 0;

        // The next one, raised while a wait is pending.
        BackgroundWait next;
        QTRY_VERIFY(keldro::WaitPending(0));
        QVERIFY(raise(QByteArray("\x02\x00\x00\x00", 4)));
        QCOMPARE(next.Finish().result, 1u);
        QCOMPARE(acknowledged(), 2u);
        if (standIn && index == VFIO_PCI_INTX_IRQ_INDEX) {
            QVERIFY(standIn->Unmasks() > unmasks);
        }
        BackgroundWait aborted;
        QTRY_VERIFY(keldro::WaitPending(0));
        QCOMPARE(AbortRequest(0), 1u);
        QCOMPARE(aborted.Finish().error, ECANCELED);
        if (!standIn) {
            return;
        }

        // vfio-pci asks for the card back: the library lets go of it, and
        // the next access opens it again, its interrupts with it.
        QVERIFY(standIn->Signal(VFIO_PCI_REQ_IRQ_INDEX));
        QTRY_COMPARE(standIn->OpenDevices(), 0);
        QCOMPARE(standIn->Enabled(index), 0u);
        QCOMPARE(RelInPortL(0, 0), 0u);
        QVERIFY(standIn->Enabled(index) > 0);
        QVERIFY(raise(QByteArray("\x04\x00\x00\x00", 4)));
        QCOMPARE(WaitForIRQ(0), 1u);
        QCOMPARE(acknowledged(), 4u);
    }

    // Interrupts that cannot be enabled at the first use leave the register
    // access working and nothing open; the wait then fails with the reason.
    // Dropping the card closes every descriptor the library took.
    void armingFailureLeavesNothingOpen()
    {
        FakeSystem system;
        AddCard(system);
        VfioSetup setup;
        setup.enableError = EINVAL;
        setup.bars[0] = Bar0();
        StandInVfio vfio(system, kDevice, setup);
        system.UseBankText(BankText("msi"));
        StderrCapture capture;
        vfio.Write(0, 0, QByteArray("\xED\x00\x00\x01", 4));
        QCOMPARE(RelInPortL(0, 0), 0x010000EDu);
        QCOMPARE(vfio.Enabled(VFIO_PCI_MSI_IRQ_INDEX), 0u);
        QCOMPARE(vfio.OpenDevices(), 1);
        const int eventfds = StandInVfio::OpenEventfds();
        errno = 0;
        QCOMPARE(WaitForIRQ(0), 0u);
        QCOMPARE(errno, ENODEV);
        QVERIFY(capture.Take().contains(
            "cannot enable MSI through VFIO: VFIO_DEVICE_SET_IRQS: Invalid argument"));
        QCOMPARE(StandInVfio::OpenEventfds(), eventfds);
        // Dropped with the bank: the device's and its wait's eventfds go too.
        keldro::UseBank(keldro::BankSetup{});
        QCOMPARE(vfio.OpenDevices(), 0);
        QCOMPARE(vfio.OpenContainers(), 0);
        QCOMPARE(StandInVfio::OpenEventfds(), eventfds - 2);
    }
};

QTEST_GUILESS_MAIN(VfioTests)
#include "VfioTests.moc"
