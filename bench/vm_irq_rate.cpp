// Interrupts per second from a real PCI device through the whole window path
// ("Detect Generic IRQs" on the card: libKELDRO's UIO wait, the worker's
// hand-over, the window's count), against a raw UIO read loop on the same
// device, in one run. Inside the test VM only (tests/vm/run-vm.sh runs it on
// QEMU's edu devices).
//
//   vm_irq_rate [seconds per round, default 1] [rounds, default 3]
//
// Between the two, two stages show where the window path's time goes: the
// library's wait in a loop on a worker thread, and that loop handing each
// interrupt to the window thread with the same blocking queued call as the
// window's worker, to an empty function: the most any window path with a
// blocking hand-over per interrupt can reach.
//
// The same for the two edu bound to vfio-pci: a raw VFIO loop on the INTx
// one (its own container, group and device, an INTx eventfd, the unmask
// through VFIO), and the whole window path on it and on the MSI one, each
// set against the raw VFIO loop. A VFIO group's node opens once at a time:
// before the raw loop the library's cards are made afresh from the same
// bank file, so that the library holds none of the groups; the window
// stages open them again through the library at their first wait.
//
// All measurements take the same source: a thread that raises the next edu
// interrupt (a write to 0x60) as soon as the previous one is acknowledged
// (the interrupt status at 0x24 reads 0 again). They take turns, round after
// round; each is reported by its best and median round. Target: the window
// path at 50% or more of the raw loop (best rounds).
#include "CardModel.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <KELDRO.h>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <keldro/Control.h>
#include <keldro/Descriptor.h>
#include <linux/vfio.h>
#include <memory>
#include <optional>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file opened for reading and writing, closed with its owner.
keldro::Descriptor OpenReadWrite(const QString &path)
{
    return keldro::Descriptor(::open(qPrintable(path), O_RDWR | O_CLOEXEC));
}

// The card indices of the bank file the benchmark writes.
constexpr int UioCard = 0;
constexpr int VfioIntxCard = 1;
constexpr int VfioMsiCard = 2;
constexpr int Cards = 3;

// A failed step, with the system's reason; -1 for the rate.
double Failed(const char *step)
{
    std::fprintf(stderr, "vm_irq_rate: %s: %s\n", step, std::strerror(errno));
    return -1;
}

// edu's register page, mapped from its BAR 0 at offset in file: sysfs's
// resource0 under uio_pci_generic; under vfio-pci the VFIO device, for the
// kernel refuses the sysfs mapping of a BAR that vfio-pci has claimed. The
// mapping keeps the file open.
class EduRegisters
{
public:
    static constexpr size_t PageSize = 4096;

    EduRegisters(int file, off_t offset)
    {
        if (file >= 0 && offset >= 0)
            m_page = ::mmap(nullptr, PageSize, PROT_READ | PROT_WRITE, MAP_SHARED, file, offset);
    }
    ~EduRegisters()
    {
        if (m_page != MAP_FAILED)
            ::munmap(m_page, PageSize);
    }
    EduRegisters(const EduRegisters &) = delete;
    EduRegisters &operator=(const EduRegisters &) = delete;
    bool ok() const { return m_page != MAP_FAILED; }
    uint32_t read(uint32_t offset) const { return *reg(offset); }
    void write(uint32_t offset, uint32_t value) const { *reg(offset) = value; }

private:
    volatile uint32_t *reg(uint32_t offset) const
    {
        return static_cast<volatile uint32_t *>(m_page) + offset / 4;
    }
    void *m_page = MAP_FAILED;
};

using SharedRegisters = std::shared_ptr<const EduRegisters>;

// BAR 0 of a device bound to uio_pci_generic.
SharedRegisters MapResource(const QString &pci)
{
    const keldro::Descriptor file = OpenReadWrite(pci + QStringLiteral("/resource0"));
    return std::make_shared<const EduRegisters>(file.get(), 0);
}

// BAR 0 of a VFIO device: its region's place in the device's descriptor.
SharedRegisters MapVfioBar0(int device)
{
    vfio_region_info info{};
    info.argsz = sizeof info;
    info.index = VFIO_PCI_BAR0_REGION_INDEX;
    const bool mappable = ::ioctl(device, VFIO_DEVICE_GET_REGION_INFO, &info) == 0 &&
                          (info.flags & VFIO_REGION_INFO_FLAG_MMAP) != 0 &&
                          info.size >= EduRegisters::PageSize;
    return std::make_shared<const EduRegisters>(device,
                                                mappable ? static_cast<off_t>(info.offset) : -1);
}

// The /dev/vfio node of a device's IOMMU group.
QString GroupNode(const QString &pci)
{
    return QStringLiteral("/dev/vfio/") +
           QFile::symLinkTarget(pci + QStringLiteral("/iommu_group")).section(u'/', -1);
}

// A device bound to vfio-pci as the benchmark opens it itself: its group
// set in a container of its own with the type 1 IOMMU (no DMA mapped), and
// the device's descriptor from the group. A group's node opens once at a
// time, even within one process: only while the library holds none of it.
class VfioDevice
{
public:
    explicit VfioDevice(const QString &pci)
        : m_container(OpenReadWrite(QStringLiteral("/dev/vfio/vfio"))),
          m_group(OpenReadWrite(GroupNode(pci)))
    {
        vfio_group_status status{};
        status.argsz = sizeof status;
        int container = m_container.get();
        if (!m_container.valid() || !m_group.valid() ||
            ::ioctl(container, VFIO_GET_API_VERSION) != VFIO_API_VERSION ||
            ::ioctl(m_group.get(), VFIO_GROUP_GET_STATUS, &status) != 0 ||
            (status.flags & VFIO_GROUP_FLAGS_VIABLE) == 0 ||
            ::ioctl(m_group.get(), VFIO_GROUP_SET_CONTAINER, &container) != 0 ||
            ::ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0)
            return;
        m_device.reset(
            ::ioctl(m_group.get(), VFIO_GROUP_GET_DEVICE_FD, qPrintable(testvm::Address(pci))));
    }
    bool ok() const { return m_device.valid(); }
    int fd() const { return m_device.get(); }

private:
    // Closed in the reverse order: device, group, container.
    keldro::Descriptor m_container;
    keldro::Descriptor m_group;
    keldro::Descriptor m_device;
};

// A descriptor of its own of a device whose group this process holds open
// already: the library's, for the card it serves. The group's node cannot
// be opened twice, but its device can.
keldro::Descriptor DeviceOfOpenGroup(const QString &pci)
{
    const QString node = GroupNode(pci);
    const QString folder = QStringLiteral("/proc/self/fd/");
    for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(folder + fd) == node)
            return keldro::Descriptor(
                ::ioctl(fd.toInt(), VFIO_GROUP_GET_DEVICE_FD, qPrintable(testvm::Address(pci))));
    }
    errno = ENOENT;
    return keldro::Descriptor();
}

// VFIO_DEVICE_SET_IRQS on the INTx vector, with the eventfd given when flags
// carry VFIO_IRQ_SET_DATA_EVENTFD.
bool SetIntx(int device, uint32_t flags, uint32_t count, int32_t eventfd = -1)
{
    std::array<uint64_t, (sizeof(vfio_irq_set) + sizeof(int32_t) + 7) / 8> storage{};
    auto *set = reinterpret_cast<vfio_irq_set *>(storage.data());
    set->argsz = static_cast<uint32_t>(
        sizeof(vfio_irq_set) + ((flags & VFIO_IRQ_SET_DATA_EVENTFD) != 0 ? sizeof eventfd : 0));
    set->flags = flags;
    set->index = VFIO_PCI_INTX_IRQ_INDEX;
    set->start = 0;
    set->count = count;
    std::memcpy(set->data, &eventfd, sizeof eventfd);
    return ::ioctl(device, VFIO_DEVICE_SET_IRQS, set) == 0;
}

// Raises edu's next interrupt as soon as the previous one is acknowledged,
// while it lives.
class Source
{
public:
    explicit Source(const EduRegisters &edu)
        : m_thread([this, &edu] {
              // It runs only when nothing else can: it waits for the
              // acknowledge without taking the processor from the path
              // measured, and any wake-up there takes the processor at once.
              sched_param idle{};
              sched_setscheduler(0, SCHED_IDLE, &idle);
              while (!m_stop.load(std::memory_order_relaxed)) {
                  if (edu.read(testvm::EduStatus) == 0)
                      edu.write(testvm::EduRaise, 1);
                  else
                      sched_yield();
              }
          })
    {
    }
    ~Source()
    {
        m_stop = true;
        m_thread.join();
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// INTx on again: bit 10 of the command register cleared, a 16-bit
// read-modify-write of the config file.
bool Unmask(int config)
{
    uint16_t command = 0;
    if (::pread(config, &command, 2, 4) != 2)
        return false;
    command &= static_cast<uint16_t>(~(1u << 10));
    return ::pwrite(config, &command, 2, 4) == 2;
}

// The raw loop: read the UIO count, acknowledge on the device, unmask.
double RawRate(const QString &pci, const EduRegisters &edu, double seconds)
{
    const QStringList uio =
        QDir(pci + QStringLiteral("/uio")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (uio.size() != 1)
        return -1;
    const keldro::Descriptor node = OpenReadWrite(QStringLiteral("/dev/") + uio.first());
    const keldro::Descriptor config = OpenReadWrite(pci + QStringLiteral("/config"));
    if (node.get() < 0 || config.get() < 0)
        return -1;
    edu.write(testvm::EduAcknowledge, edu.read(testvm::EduStatus));
    if (!Unmask(config.get()))
        return -1;
    uint64_t interrupts = 0;
    QElapsedTimer clock;
    {
        Source source(edu);
        clock.start();
        while (clock.nsecsElapsed() < static_cast<qint64>(seconds * 1e9)) {
            uint32_t count = 0;
            if (::read(node.get(), &count, sizeof count) != sizeof count)
                return -1;
            ++interrupts;
            edu.write(testvm::EduAcknowledge, edu.read(testvm::EduStatus));
            if (!Unmask(config.get()))
                return -1;
        }
    }
    const double rate =
        static_cast<double>(interrupts) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
    // What the source raised after the last read: acknowledged, line unmasked.
    edu.write(testvm::EduAcknowledge, edu.read(testvm::EduStatus));
    Unmask(config.get());
    return rate;
}

// The raw VFIO loop: the library lets go of every device (its cards made
// afresh from the same bank file), then the loop opens the group itself,
// reads each interrupt from its INTx eventfd, acknowledges it on the device
// and unmasks INTx through VFIO (which masked it at the interrupt).
double RawVfioRate(const QString &pci, const keldro::BankSetup &bank, double seconds)
{
    keldro::UseBank(bank);
    const VfioDevice device(pci);
    if (!device.ok())
        return Failed("opening the VFIO device");
    const SharedRegisters edu = MapVfioBar0(device.fd());
    if (!edu->ok())
        return Failed("mapping BAR 0 through VFIO");
    const keldro::Descriptor eventfd(::eventfd(0, EFD_CLOEXEC));
    const uint32_t trigger = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
    const uint32_t unmask = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK;
    if (!eventfd.valid() || !SetIntx(device.fd(), trigger, 1, eventfd.get()))
        return Failed("setting the INTx eventfd");
    edu->write(testvm::EduAcknowledge, edu->read(testvm::EduStatus));
    if (!SetIntx(device.fd(), unmask, 1))
        return Failed("unmasking INTx");
    uint64_t interrupts = 0;
    QElapsedTimer clock;
    {
        Source source(*edu);
        clock.start();
        while (clock.nsecsElapsed() < static_cast<qint64>(seconds * 1e9)) {
            uint64_t count = 0;
            if (::read(eventfd.get(), &count, sizeof count) != sizeof count)
                return Failed("reading the INTx eventfd");
            interrupts += count;
            edu->write(testvm::EduAcknowledge, edu->read(testvm::EduStatus));
            if (!SetIntx(device.fd(), unmask, 1))
                return Failed("unmasking INTx");
        }
    }
    const double rate =
        static_cast<double>(interrupts) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
    // INTx off before its eventfd closes, and the device quiet, as the
    // library's card finds it at its next open.
    SetIntx(device.fd(), VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, 0);
    edu->write(testvm::EduAcknowledge, edu->read(testvm::EduStatus));
    return rate;
}

// Serves the window thread's events until done() holds; false after 30 s.
template <typename Done> bool ServeUntil(Done done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Interrupts per second that count() gains while the source runs, once the
// card's one worker waits in the library; then ends that worker.
template <typename Count, typename Finished>
double Measure(const EduRegisters &edu, int card, double seconds, Count count, Finished finished)
{
    // Interrupts are counted from the wait's start: the source starts then.
    if (!ServeUntil([] { return testvm::WaitingWorkers() == 1; }))
        return -1;
    const uint64_t before = count();
    QElapsedTimer clock;
    {
        Source source(edu);
        clock.start();
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double rate =
        static_cast<double>(count() - before) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
    // The abort ends a pending wait only: the worker may be handing over.
    if (!ServeUntil([] { return testvm::WaitingWorkers() == 1; }))
        return -1;
    AbortRequest(card);
    return ServeUntil(finished) ? rate : -1;
}

// The library's wait on a worker thread named like the window's, each
// interrupt handed over to an empty function on the window thread or not.
double WorkerRate(const EduRegisters &edu, double seconds, bool handOver)
{
    std::atomic<uint64_t> counted{0};
    QObject receiver; // on the window thread
    std::unique_ptr<QThread> worker(QThread::create([&] {
        while (WaitForIRQ(UioCard) != 0) {
            if (handOver) {
                QMetaObject::invokeMethod(
                    &receiver, [&] { counted.fetch_add(1, std::memory_order_relaxed); },
                    Qt::BlockingQueuedConnection);
            } else {
                counted.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }));
    worker->setObjectName(QStringLiteral("TIRQThread"));
    worker->start();
    const auto finished = [&] { return worker->isFinished(); };
    const double rate = Measure(
        edu, UioCard, seconds, [&] { return counted.load(); }, finished);
    if (!finished()) {
        // A failed measurement can leave the worker waiting: end it, for a
        // running thread must not be destroyed.
        AbortRequest(UioCard);
        if (!ServeUntil(finished))
            worker.release(); // still blocked: it ends with the program
    }
    return rate;
}

// The window path: "Detect Generic IRQs" on the card selected, the window
// counting. registers gives the source edu's page once the card's wait is
// pending: for a VFIO card only then does the library hold its group.
double WindowRate(TMainForm &form, int card, double seconds,
                  const std::function<SharedRegisters()> &registers)
{
    form.findChild<QComboBox *>(QStringLiteral("CardCombo"))->setCurrentIndex(card);
    form.findChild<QAbstractButton *>(QStringLiteral("GenIRQButton"))->click();
    const auto finished = [] {
        const QList<QThread *> workers =
            QCoreApplication::instance()->findChildren<QThread *>(Qt::FindDirectChildrenOnly);
        return std::none_of(workers.begin(), workers.end(),
                            [](const QThread *worker) { return !worker->isFinished(); });
    };
    if (!ServeUntil([] { return testvm::WaitingWorkers() == 1; })) {
        std::fprintf(stderr, "vm_irq_rate: the card's wait never started (%d workers waiting)\n",
                     testvm::WaitingWorkers());
        AbortRequest(card);
        ServeUntil(finished);
        return -1;
    }
    const SharedRegisters edu = registers();
    if (edu == nullptr || !edu->ok()) {
        const double failed = Failed("reaching edu's registers");
        AbortRequest(card);
        ServeUntil(finished);
        return failed;
    }
    return Measure(
        *edu, card, seconds,
        [card] { return uint64_t{CardData[static_cast<std::size_t>(card)].IRQCount}; }, finished);
}

// The registers of a VFIO card that the library serves, through a
// descriptor of the benchmark's own from the group the library opened.
SharedRegisters BorrowVfioBar0(const QString &pci)
{
    const keldro::Descriptor device = DeviceOfOpenGroup(pci);
    return device.valid() ? MapVfioBar0(device.get()) : nullptr;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (testvm::RefuseOutside(argv[0]))
        return 2;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds per round] [rounds]\n", argv[0]);
        return 2;
    }
    const std::optional<QString> pci = testvm::PciDevice(testvm::QemuVendor, testvm::EduDevice);
    if (!pci) {
        std::fprintf(stderr, "vm_irq_rate: no edu device\n");
        return 1;
    }
    // The INTx card's, the MSI card's.
    const QStringList vfio =
        testvm::PciDevices(testvm::QemuVendor, testvm::EduDevice, QStringLiteral("vfio-pci"));
    if (vfio.size() != 2) {
        std::fprintf(stderr, "vm_irq_rate: %d edu bound to vfio-pci, not 2\n",
                     static_cast<int>(vfio.size()));
        return 1;
    }
    const auto card = [](const QString &folder, const char *name, int base, const char *mode) {
        return QStringLiteral("[[card]]\npci = \"%1\"\nname = \"%2\"\nbase = 0x%3\n"
                              "ports = \"bar0\"\ninterrupts = \"%4\"\nacknowledge = [ { region = "
                              "\"bar0\", read = 0x24, write = 0x64 } ]\n")
            .arg(testvm::Address(folder), QLatin1StringView(name), QString::number(base, 16),
                 QLatin1StringView(mode));
    };
    const QString bank = testvm::PrivateFile(
        QStringLiteral("/tmp/corvane-bench-%1").arg(::getpid()), QStringLiteral("bank.toml"),
        card(*pci, "edu", 0x2000, "uio") + u'\n' + card(vfio[0], "edu vfio intx", 0x3000, "intx") +
            u'\n' + card(vfio[1], "edu vfio msi", 0x4000, "msi"));
    std::string error;
    const std::optional<keldro::BankSetup> setup = keldro::LoadBankFile(bank.toStdString(), error);
    if (!setup) {
        std::fprintf(stderr, "vm_irq_rate: %s\n", error.c_str());
        return 1;
    }
    qputenv("KELDRO_BANK", bank.toLocal8Bit());

    QApplication app(argc, argv);
    const SharedRegisters edu = MapResource(*pci);
    TMainForm form;
    if (!edu->ok() || GetNumCards() != Cards) {
        std::fprintf(stderr, "vm_irq_rate: edu not reachable (mapped: %d, cards: %d)\n", edu->ok(),
                     GetNumCards());
        return 1;
    }
    form.show();

    struct Stage
    {
        const char *name;
        std::function<double()> measure;
        std::size_t raw; // the stage of the raw loop it is set against
        std::vector<double> rates;
        double Best() const { return *std::max_element(rates.begin(), rates.end()); }
    };
    constexpr std::size_t RawUio = 0;
    constexpr std::size_t UioWindow = 3;
    constexpr std::size_t RawVfio = 4;
    std::vector<Stage> stages{
        {"raw UIO loop", [&] { return RawRate(*pci, *edu, seconds); }, RawUio, {}},
        {"library wait loop", [&] { return WorkerRate(*edu, seconds, false); }, RawUio, {}},
        {"library wait + empty hand-over",
         [&] { return WorkerRate(*edu, seconds, true); },
         RawUio,
         {}},
        {"window path",
         [&] { return WindowRate(form, UioCard, seconds, [&] { return edu; }); },
         RawUio,
         {}},
        {"raw VFIO INTx loop", [&] { return RawVfioRate(vfio[0], *setup, seconds); }, RawVfio, {}},
        {"window path on VFIO INTx",
         [&] {
             return WindowRate(form, VfioIntxCard, seconds,
                               [&] { return BorrowVfioBar0(vfio[0]); });
         },
         RawVfio,
         {}},
        {"window path on VFIO MSI",
         [&] {
             return WindowRate(form, VfioMsiCard, seconds, [&] { return BorrowVfioBar0(vfio[1]); });
         },
         RawVfio,
         {}},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Stage &stage : stages) {
            stage.rates.push_back(stage.measure());
            if (stage.rates.back() <= 0) {
                std::fprintf(stderr, "vm_irq_rate: round %d of the %s failed\n", round, stage.name);
                return 1;
            }
        }
    }
    std::fprintf(stderr, "vm-bench: edu interrupts/s, %d rounds of %.1f s, best (median):", rounds,
                 seconds);
    for (const Stage &stage : stages) {
        std::fprintf(stderr, " %s %.0f (%.0f) %.0f%%;", stage.name, stage.Best(),
                     Median(stage.rates), 100.0 * stage.Best() / stages[stage.raw].Best());
    }
    const double share = 100.0 * stages[UioWindow].Best() / stages[RawUio].Best();
    std::fprintf(stderr, " window/raw %.0f%% (target 50%%: %s)\n", share,
                 share >= 50 ? "met" : "NOT met");
    form.close();
    return 0;
}
