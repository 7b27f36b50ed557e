// Interrupts per second from real PCI devices through the whole window path
// ("Detect Generic IRQs" on the card: libKELDRO's wait, the worker's
// hand-over, the window's count), against raw loops on the same device, in
// one run. Inside the test VM only (tests/vm/run-vm.sh runs it on QEMU's
// edu devices and its e1000e).
//
//   vm_irq_rate [seconds per round, default 1] [rounds, default 3]
//
// Four kinds of interrupt: edu under uio_pci_generic (INTx), the two edu
// under vfio-pci (INTx, MSI), and the e1000e under vfio-pci (MSI-X). Each
// is measured in up to four stages:
// - the raw loop, where there is one (UIO; VFIO INTx: its own container,
//   group and device, an INTx eventfd, the unmask through VFIO), in a
//   process of its own, with no card of the library open: the library's
//   watcher would otherwise wake on the same interrupts;
// - the library's wait in a loop on a worker thread;
// - that loop handing each interrupt to the window thread with the same
//   blocking queued call as the window's worker, to an empty function: the
//   ceiling of any window path with a blocking hand-over per interrupt;
// - the window path.
// A VFIO group's node opens once at a time: before a raw loop the library's
// cards are made afresh from the same bank file, so that the library holds
// no device; the later stages open them again through the library.
//
// The source of interrupts raises the next one as soon as the previous one
// is acknowledged: on edu once its interrupt status (0x24) reads 0 again; on
// the e1000e, whose cause register clears when read, once the stage has the
// interrupt before (the loop counted it, the window thread received it).
// The stages take turns, round after round; each is reported by its best and
// median round. Targets (best rounds): the library wait at 80% or more of the
// raw UIO loop, and the window path at 70% or more of its ceiling for each
// kind.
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
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testvm::Registers;
using testvm::SharedRegisters;

// A file opened for reading and writing, closed with its owner.
keldro::Descriptor OpenReadWrite(const QString &path)
{
    return keldro::Descriptor(::open(qPrintable(path), O_RDWR | O_CLOEXEC));
}

// The card indices of the bank file the benchmark writes.
constexpr int UioCard = 0;
constexpr int VfioIntxCard = 1;
constexpr int VfioMsiCard = 2;
constexpr int MsixCard = 3;
constexpr int Cards = 4;

// A failed step, with the system's reason; -1 for the rate.
double Failed(const char *step)
{
    std::fprintf(stderr, "vm_irq_rate: %s: %s\n", step, std::strerror(errno));
    return -1;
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
          m_group(OpenReadWrite(testvm::GroupNode(pci)))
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

// Raises the device's next interrupt whenever ready(interrupts raised so
// far) holds, while it lives.
class Source
{
public:
    using Ready = std::function<bool(uint64_t raised)>;

    Source(Ready ready, std::function<void()> raise)
        : m_thread([this, ready = std::move(ready), raise = std::move(raise)] {
              // It runs only when nothing else can: it waits for the
              // acknowledge without taking the processor from the path
              // measured, and any wake-up there takes the processor at once.
              sched_param idle{};
              sched_setscheduler(0, SCHED_IDLE, &idle);
              while (!m_stop.load(std::memory_order_relaxed)) {
                  const uint64_t raised = m_raised.load(std::memory_order_relaxed);
                  if (ready(raised)) {
                      raise();
                      m_raised.store(raised + 1, std::memory_order_relaxed);
                  } else {
                      sched_yield();
                  }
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
    uint64_t Raised() const { return m_raised.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_raised{0};
    std::thread m_thread;
};

// edu: the next raise once the status reads 0 (the acknowledge cleared it).
std::unique_ptr<Source> EduSource(const Registers &edu)
{
    return std::make_unique<Source>([&edu](uint64_t) { return edu.Read(testvm::EduStatus) == 0; },
                                    [&edu] { edu.Write(testvm::EduRaise, 1); });
}

// The e1000e: a link status change, once the stage has had (counted) every
// interrupt raised before; its cause register cannot be read without
// clearing it.
std::unique_ptr<Source> E1000eSource(const Registers &nic, std::function<uint64_t()> had)
{
    return std::make_unique<Source>(
        [had = std::move(had)](uint64_t raised) { return had() >= raised; },
        [&nic] {
            testvm::EndE1000eThrottle(nic);
            nic.Write(testvm::E1000eCauseSet, testvm::E1000eLinkChange);
        });
}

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

// The raw loop (in a process of its own): read the UIO count, acknowledge on
// the device, unmask.
double RawUioRate(const QString &pci, double seconds)
{
    const SharedRegisters edu = testvm::MapResource0(pci);
    const QStringList uio =
        QDir(pci + QStringLiteral("/uio")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (!edu->ok() || uio.size() != 1)
        return Failed("reaching the UIO edu");
    const keldro::Descriptor node = OpenReadWrite(QStringLiteral("/dev/") + uio.first());
    const keldro::Descriptor config = OpenReadWrite(pci + QStringLiteral("/config"));
    if (node.get() < 0 || config.get() < 0)
        return Failed("opening the UIO node and config");
    edu->Write(testvm::EduAcknowledge, edu->Read(testvm::EduStatus));
    if (!Unmask(config.get()))
        return Failed("unmasking INTx");
    uint64_t interrupts = 0;
    QElapsedTimer clock;
    {
        const auto source = EduSource(*edu);
        clock.start();
        while (clock.nsecsElapsed() < static_cast<qint64>(seconds * 1e9)) {
            uint32_t count = 0;
            if (::read(node.get(), &count, sizeof count) != sizeof count)
                return Failed("reading the UIO node");
            ++interrupts;
            edu->Write(testvm::EduAcknowledge, edu->Read(testvm::EduStatus));
            if (!Unmask(config.get()))
                return Failed("unmasking INTx");
        }
    }
    const double rate =
        static_cast<double>(interrupts) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
    // What the source raised after the last read: acknowledged, line unmasked.
    edu->Write(testvm::EduAcknowledge, edu->Read(testvm::EduStatus));
    Unmask(config.get());
    return rate;
}

// The raw VFIO loop (in a process of its own, the library holding no
// group): the loop opens the group itself, reads each interrupt from its
// INTx eventfd, acknowledges it on the device and unmasks INTx through VFIO
// (which masked it at the interrupt).
double RawVfioRate(const QString &pci, double seconds)
{
    const VfioDevice device(pci);
    if (!device.ok())
        return Failed("opening the VFIO device");
    const SharedRegisters edu = testvm::MapVfioBar0(device.fd());
    if (!edu->ok())
        return Failed("mapping BAR 0 through VFIO");
    const keldro::Descriptor eventfd(::eventfd(0, EFD_CLOEXEC));
    const uint32_t trigger = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
    const uint32_t unmask = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK;
    if (!eventfd.valid() || !SetIntx(device.fd(), trigger, 1, eventfd.get()))
        return Failed("setting the INTx eventfd");
    edu->Write(testvm::EduAcknowledge, edu->Read(testvm::EduStatus));
    if (!SetIntx(device.fd(), unmask, 1))
        return Failed("unmasking INTx");
    uint64_t interrupts = 0;
    QElapsedTimer clock;
    {
        const auto source = EduSource(*edu);
        clock.start();
        while (clock.nsecsElapsed() < static_cast<qint64>(seconds * 1e9)) {
            uint64_t count = 0;
            if (::read(eventfd.get(), &count, sizeof count) != sizeof count)
                return Failed("reading the INTx eventfd");
            interrupts += count;
            edu->Write(testvm::EduAcknowledge, edu->Read(testvm::EduStatus));
            if (!SetIntx(device.fd(), unmask, 1))
                return Failed("unmasking INTx");
        }
    }
    const double rate =
        static_cast<double>(interrupts) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
    // INTx off before its eventfd closes, and the device quiet, as the
    // library's card finds it at its next open.
    SetIntx(device.fd(), VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, 0);
    edu->Write(testvm::EduAcknowledge, edu->Read(testvm::EduStatus));
    return rate;
}

// A raw loop in a fresh process of this program (main's --raw), once the
// library has let go of every device: its cards made afresh from the bank.
double RawInOwnProcess(const char *loop, const QString &pci, double seconds,
                       const keldro::BankSetup &bank)
{
    keldro::UseBank(bank);
    QProcess raw;
    raw.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    raw.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--raw"), QLatin1StringView(loop), pci, QString::number(seconds)});
    if (!raw.waitForFinished(static_cast<int>(seconds * 1000) + 60000) ||
        raw.exitStatus() != QProcess::NormalExit || raw.exitCode() != 0) {
        std::fprintf(stderr, "vm_irq_rate: the raw %s loop's process failed\n", loop);
        return -1;
    }
    bool ok = false;
    const double rate = raw.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? rate : -1;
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

// What a kind's stages need of its device: its registers, reached once the
// card's wait is pending (for a VFIO card only then does the library hold
// its group), and whether it is the e1000e.
struct Device
{
    std::function<SharedRegisters()> registers;
    bool e1000e = false;
};

// Interrupts per second that count() gains while the source runs, once the
// card's one worker waits in the library; then ends that worker. had()
// gives the source, on its own thread, what the stage has had so far.
template <typename Count, typename Had, typename Finished>
double Measure(const Device &device, int card, double seconds, Count count, Had had,
               Finished finished)
{
    // Interrupts are counted from the wait's start: the source starts then.
    if (!ServeUntil([] { return testvm::WaitingWorkers() == 1; }))
        return -1;
    const SharedRegisters registers = device.registers();
    if (registers == nullptr || !registers->ok())
        return Failed("reaching the device's registers");
    if (device.e1000e)
        testvm::SetUpE1000e(*registers);
    const uint64_t before = count();
    const uint64_t hadBefore = had();
    QElapsedTimer clock;
    uint64_t raised = 0;
    {
        const auto source = device.e1000e
                                ? E1000eSource(*registers, [&] { return had() - hadBefore; })
                                : EduSource(*registers);
        clock.start();
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
        raised = source->Raised();
    }
    const double rate =
        static_cast<double>(count() - before) / (static_cast<double>(clock.nsecsElapsed()) / 1e9);
    // The abort ends a pending wait only: the worker may be handing over.
    // The e1000e is left quiet: its last interrupt had, every cause masked.
    if (!ServeUntil([&] {
            return testvm::WaitingWorkers() == 1 && (!device.e1000e || had() - hadBefore >= raised);
        }))
        return -1;
    if (device.e1000e)
        registers->Write(testvm::E1000eMaskClear, 0xFFFFFFFF);
    AbortRequest(card);
    return ServeUntil(finished) ? rate : -1;
}

// The library's wait on a worker thread named like the window's, each
// interrupt handed over to an empty function on the window thread or not.
double WorkerRate(int card, const Device &device, double seconds, bool handOver)
{
    std::atomic<uint64_t> counted{0};
    QObject receiver; // on the window thread
    std::unique_ptr<QThread> worker(QThread::create([&] {
        while (WaitForIRQ(card) != 0) {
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
    const auto count = [&] { return counted.load(); };
    const double rate = Measure(device, card, seconds, count, count, finished);
    if (!finished()) {
        // A failed measurement can leave the worker waiting: end it, for a
        // running thread must not be destroyed.
        AbortRequest(card);
        if (!ServeUntil(finished))
            worker.release(); // still blocked: it ends with the program
    }
    return rate;
}

// Counts, for another thread to read, the hand-overs that the window
// thread received from the worker it watches.
class HandOvers : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall)
            m_received.fetch_add(1, std::memory_order_relaxed);
        return QObject::eventFilter(watched, event);
    }
    uint64_t Received() const { return m_received.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_received{0};
};

// The window path: "Detect Generic IRQs" on the card selected, the window
// counting.
double WindowRate(TMainForm &form, int card, const Device &device, double seconds)
{
    form.findChild<QComboBox *>(QStringLiteral("CardCombo"))->setCurrentIndex(card);
    form.findChild<QAbstractButton *>(QStringLiteral("GenIRQButton"))->click();
    const auto running = [] {
        QList<QThread *> workers =
            QCoreApplication::instance()->findChildren<QThread *>(Qt::FindDirectChildrenOnly);
        workers.removeIf([](const QThread *worker) { return worker->isFinished(); });
        return workers;
    };
    const auto finished = [&] { return running().isEmpty(); };
    // Only the e1000e's source needs it; the other kinds go without the
    // filter's call per event.
    HandOvers handOvers;
    if (device.e1000e && running().size() == 1)
        running().first()->installEventFilter(&handOvers);
    const double rate = Measure(
        device, card, seconds,
        [card] { return uint64_t{CardData[static_cast<std::size_t>(card)].IRQCount}; },
        [&] { return handOvers.Received(); }, finished);
    if (rate < 0) {
        AbortRequest(card);
        ServeUntil(finished);
    }
    return rate;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// main's --raw LOOP PCI SECONDS: one raw loop, its rate on stdout.
int RawMain(const char *loop, const char *pci, const char *seconds)
{
    const double duration = std::atof(seconds);
    const QString folder = QStringLiteral("/sys/bus/pci/devices/") + QLatin1StringView(pci);
    const double rate = std::strcmp(loop, "uio") == 0    ? RawUioRate(folder, duration)
                        : std::strcmp(loop, "vfio") == 0 ? RawVfioRate(folder, duration)
                                                         : -1;
    if (rate <= 0)
        return 1;
    std::printf("%.1f\n", rate);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (testvm::RefuseOutside(argv[0]))
        return 2;
    if (argc == 5 && std::strcmp(argv[1], "--raw") == 0)
        return RawMain(argv[2], argv[3], argv[4]);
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
    const std::optional<QString> nic =
        testvm::PciDevice(testvm::IntelVendor, testvm::E1000eDevice, QStringLiteral("vfio-pci"));
    if (!nic) {
        std::fprintf(stderr, "vm_irq_rate: no e1000e bound to vfio-pci\n");
        return 1;
    }
    const char *eduAcknowledge = "read = 0x24, write = 0x64";
    const QString bank = testvm::PrivateFile(
        QStringLiteral("/tmp/corvane-bench-%1").arg(::getpid()), QStringLiteral("bank.toml"),
        testvm::PciCard(*pci, "edu", 0x2000, "uio", eduAcknowledge) +
            testvm::PciCard(vfio[0], "edu vfio intx", 0x3000, "intx", eduAcknowledge) +
            testvm::PciCard(vfio[1], "edu vfio msi", 0x4000, "msi", eduAcknowledge) +
            testvm::PciCard(*nic, "e1000e", 0x5000, "msix", "read = 0xC0, write = 0xC0"));
    std::string error;
    const std::optional<keldro::BankSetup> setup = keldro::LoadBankFile(bank.toStdString(), error);
    if (!setup) {
        std::fprintf(stderr, "vm_irq_rate: %s\n", error.c_str());
        return 1;
    }
    qputenv("KELDRO_BANK", bank.toLocal8Bit());

    QApplication app(argc, argv);
    const SharedRegisters edu = testvm::MapResource0(*pci);
    TMainForm form;
    if (!edu->ok() || GetNumCards() != Cards) {
        std::fprintf(stderr, "vm_irq_rate: edu not reachable (mapped: %d, cards: %d)\n", edu->ok(),
                     GetNumCards());
        return 1;
    }
    form.show();

    struct Kind
    {
        const char *name;
        int card;
        Device device;
        std::function<double()> raw; // none where there is no raw loop
    };
    const auto borrowed = [](const QString &folder) {
        return [folder] { return testvm::BorrowVfioBar0(folder); };
    };
    const std::vector<Kind> kinds{
        {"UIO INTx (edu)",
         UioCard,
         {[&] { return edu; }, false},
         [&] { return RawInOwnProcess("uio", testvm::Address(*pci), seconds, *setup); }},
        {"VFIO INTx (edu)",
         VfioIntxCard,
         {borrowed(vfio[0]), false},
         [&] { return RawInOwnProcess("vfio", testvm::Address(vfio[0]), seconds, *setup); }},
        {"VFIO MSI (edu)", VfioMsiCard, {borrowed(vfio[1]), false}, {}},
        {"VFIO MSI-X (e1000e)", MsixCard, {borrowed(*nic), true}, {}},
    };
    enum Role { Raw, Wait, Ceiling, Window };
    struct Stage
    {
        std::size_t kind;
        Role role;
        std::function<double()> measure;
        std::vector<double> rates;
        double Best() const { return *std::max_element(rates.begin(), rates.end()); }
    };
    std::vector<Stage> stages;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const Kind &kind = kinds[k];
        if (kind.raw)
            stages.push_back({k, Raw, kind.raw, {}});
        stages.push_back(
            {k, Wait, [&] { return WorkerRate(kind.card, kind.device, seconds, false); }, {}});
        stages.push_back(
            {k, Ceiling, [&] { return WorkerRate(kind.card, kind.device, seconds, true); }, {}});
        stages.push_back(
            {k, Window, [&] { return WindowRate(form, kind.card, kind.device, seconds); }, {}});
    }
    const char *roleNames[] = {"raw loop", "library wait", "wait + empty hand-over (ceiling)",
                               "window path"};
    for (int round = 0; round < rounds; ++round) {
        for (Stage &stage : stages) {
            stage.rates.push_back(stage.measure());
            if (stage.rates.back() <= 0) {
                std::fprintf(stderr, "vm_irq_rate: round %d of the %s on %s failed\n", round,
                             roleNames[stage.role], kinds[stage.kind].name);
                return 1;
            }
        }
    }
    const auto best = [&](std::size_t kind, Role role) {
        for (const Stage &stage : stages) {
            if (stage.kind == kind && stage.role == role)
                return stage.Best();
        }
        return 0.0;
    };
    QString targets;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        QString line = QStringLiteral("vm-bench: %1, interrupts/s, best (median) of %2 rounds of "
                                      "%3 s:")
                           .arg(QLatin1StringView(kinds[k].name))
                           .arg(rounds)
                           .arg(seconds, 0, 'f', 1);
        for (const Stage &stage : stages) {
            if (stage.kind != k)
                continue;
            line += QStringLiteral(" %1 %2 (%3)")
                        .arg(QLatin1StringView(roleNames[stage.role]))
                        .arg(stage.Best(), 0, 'f', 0)
                        .arg(Median(stage.rates), 0, 'f', 0);
            if (stage.role == Wait && best(k, Raw) > 0)
                line +=
                    QStringLiteral(" %1% of raw").arg(100 * stage.Best() / best(k, Raw), 0, 'f', 0);
            if (stage.role == Window) {
                line += QStringLiteral(" %1% of the ceiling")
                            .arg(100 * stage.Best() / best(k, Ceiling), 0, 'f', 0);
                if (best(k, Raw) > 0)
                    line += QStringLiteral(", %1% of raw")
                                .arg(100 * stage.Best() / best(k, Raw), 0, 'f', 0);
            }
            line += u';';
        }
        std::fprintf(stderr, "%s\n", qPrintable(line));
        const double share = 100 * best(k, Window) / best(k, Ceiling);
        targets += QStringLiteral(" %1 %2% (%3);")
                       .arg(QLatin1StringView(kinds[k].name))
                       .arg(share, 0, 'f', 0)
                       .arg(share >= 70 ? QStringLiteral("met") : QStringLiteral("NOT met"));
    }
    const double wait = 100 * best(0, Wait) / best(0, Raw);
    std::fprintf(stderr,
                 "vm-bench: targets: library wait/raw UIO loop %.0f%% (target 80%%: %s); window "
                 "path/ceiling (target 70%%):%s\n",
                 wait, wait >= 80 ? "met" : "NOT met", qPrintable(targets));
    form.close();
    return 0;
}
