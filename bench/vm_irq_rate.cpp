// Interrupts per second from a real PCI device through the whole window path
// ("Detect Generic IRQs" on the card: libKELDRO's UIO wait, the worker's
// hand-over, the window's count), against a raw UIO read loop on the same
// device, in one run. Inside the test VM only (tests/vm/run-vm.sh runs it on
// QEMU's edu device).
//
//   vm_irq_rate [seconds per round, default 1] [rounds, default 3]
//
// Between the two, two stages show where the window path's time goes: the
// library's wait in a loop on a worker thread, and that loop handing each
// interrupt to the window thread with the same blocking queued call as the
// window's worker, to an empty function: the most any window path with a
// blocking hand-over per interrupt can reach.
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
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <keldro/Descriptor.h>
#include <memory>
#include <sched.h>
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

// edu's register page, mapped from its BAR 0.
class EduRegisters
{
public:
    explicit EduRegisters(const QString &pci)
        : m_file(OpenReadWrite(pci + QStringLiteral("/resource0")))
    {
        if (m_file.get() >= 0)
            m_page = ::mmap(nullptr, PageSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_file.get(), 0);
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
    static constexpr size_t PageSize = 4096;
    volatile uint32_t *reg(uint32_t offset) const
    {
        return static_cast<volatile uint32_t *>(m_page) + offset / 4;
    }
    keldro::Descriptor m_file;
    void *m_page = MAP_FAILED;
};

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
double Measure(const EduRegisters &edu, double seconds, Count count, Finished finished)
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
    AbortRequest(0);
    return ServeUntil(finished) ? rate : -1;
}

// The library's wait on a worker thread named like the window's, each
// interrupt handed over to an empty function on the window thread or not.
double WorkerRate(const EduRegisters &edu, double seconds, bool handOver)
{
    std::atomic<uint64_t> counted{0};
    QObject receiver; // on the window thread
    std::unique_ptr<QThread> worker(QThread::create([&] {
        while (WaitForIRQ(0) != 0) {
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
        edu, seconds, [&] { return counted.load(); }, finished);
    if (!finished()) {
        // A failed measurement can leave the worker waiting: end it, for a
        // running thread must not be destroyed.
        AbortRequest(0);
        if (!ServeUntil(finished))
            worker.release(); // still blocked: it ends with the program
    }
    return rate;
}

// The window path: "Detect Generic IRQs" on the card, the window counting.
double WindowRate(TMainForm &form, const EduRegisters &edu, double seconds)
{
    form.findChild<QAbstractButton *>(QStringLiteral("GenIRQButton"))->click();
    return Measure(
        edu, seconds, [] { return uint64_t{CardData[0].IRQCount}; },
        [] {
            const QList<QThread *> workers =
                QCoreApplication::instance()->findChildren<QThread *>(Qt::FindDirectChildrenOnly);
            return std::none_of(workers.begin(), workers.end(),
                                [](const QThread *worker) { return !worker->isFinished(); });
        });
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
    const QString bank = testvm::PrivateFile(
        QStringLiteral("/tmp/corvane-bench-%1").arg(::getpid()), QStringLiteral("bank.toml"),
        QStringLiteral("[[card]]\npci = \"%1\"\nname = \"edu\"\nbase = 0x2000\nports = \"bar0\"\n"
                       "interrupts = \"uio\"\nacknowledge = [ { region = \"bar0\", read = 0x24, "
                       "write = 0x64 } ]\n")
            .arg(testvm::Address(*pci)));
    qputenv("KELDRO_BANK", bank.toLocal8Bit());

    QApplication app(argc, argv);
    EduRegisters edu(*pci);
    TMainForm form;
    if (!edu.ok() || GetNumCards() != 1) {
        std::fprintf(stderr, "vm_irq_rate: edu not reachable (mapped: %d, cards: %d)\n", edu.ok(),
                     GetNumCards());
        return 1;
    }
    form.show();

    struct Stage
    {
        const char *name;
        std::function<double()> measure;
        std::vector<double> rates;
        double Best() const { return *std::max_element(rates.begin(), rates.end()); }
    };
    std::vector<Stage> stages{
        {"raw UIO loop", [&] { return RawRate(*pci, edu, seconds); }, {}},
        {"library wait loop", [&] { return WorkerRate(edu, seconds, false); }, {}},
        {"library wait + empty hand-over", [&] { return WorkerRate(edu, seconds, true); }, {}},
        {"window path", [&] { return WindowRate(form, edu, seconds); }, {}},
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
    const double raw = stages.front().Best();
    std::fprintf(stderr, "vm-bench: edu interrupts/s, %d rounds of %.1f s, best (median):", rounds,
                 seconds);
    for (const Stage &stage : stages) {
        std::fprintf(stderr, " %s %.0f (%.0f) %.0f%%;", stage.name, stage.Best(),
                     Median(stage.rates), 100.0 * stage.Best() / raw);
    }
    const double share = 100.0 * stages.back().Best() / raw;
    std::fprintf(stderr, " window/raw %.0f%% (target 50%%: %s)\n", share,
                 share >= 50 ? "met" : "NOT met");
    form.close();
    return 0;
}
