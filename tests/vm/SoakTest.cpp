// A long run at a steady rate, the window detecting: none lost, none
// doubled, and how late each interrupt came. A raiser thread makes a device
// interrupt at a fixed rate (1000 a second for 10 s unless the environment
// says otherwise: CORVANE_SOAK_RATE, CORVANE_SOAK_SECONDS) on edu under
// uio_pci_generic (INTx), under vfio-pci with INTx and with MSI, and on the
// e1000e under vfio-pci with MSI-X, while the window's "Detect Generic IRQs"
// runs on the card.
//
// The device is the ground truth, not the kernel's count that the library's
// derives from. Before each raise on edu the raiser reads the interrupt
// status (0x24, which a read leaves as it is): a raise that finds it clear
// is one interrupt; one that finds it set merges with the one pending under
// INTx, a level interrupt, so those are counted apart; under MSI every raise
// sends a message. The e1000e's cause register clears when read, so there
// the raiser raises only once the window has received the interrupt before,
// which the library acknowledged first: each raise is one interrupt.
//
// The latencies, from the raise to the library's wait returning and to the
// window thread receiving the hand-over, are printed as p50, p99 and max.
// Inside the test VM only (tests/vm/run-vm.sh).
#include "CardModel.h"
#include "ErrorReport.h"
#include "IRQThreadUnit.h"
#include "KELDRO.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int64_t Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Times of events on one thread, read by another once that thread is done
// or, for the count, at any time.
class Times
{
public:
    void Reserve(std::size_t events)
    {
        m_times.assign(events, 0);
        m_count.store(0);
    }
    // Past the room reserved, an event is counted but not timed.
    void Add(int64_t time)
    {
        const std::size_t at = m_count.load(std::memory_order_relaxed);
        if (at < m_times.size())
            m_times[at] = time;
        m_count.store(at + 1, std::memory_order_release);
    }
    std::size_t Count() const { return m_count.load(std::memory_order_acquire); }
    std::vector<int64_t> Taken() const
    {
        return {m_times.begin(),
                m_times.begin() + static_cast<std::ptrdiff_t>(std::min(Count(), m_times.size()))};
    }

private:
    std::vector<int64_t> m_times;
    std::atomic<std::size_t> m_count{0};
};

// When the window's worker got each interrupt from the library: WaitForIRQ
// below stands in front of the library's, which the window's worker calls.
Times WaitReturns;

} // namespace

extern "C" uint32_t KELDRO_CALL WaitForIRQ(int32_t card)
{
    using Wait = uint32_t (*)(int32_t);
    static const auto library = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "WaitForIRQ"));
    const uint32_t result = library(card);
    if (result != 0)
        WaitReturns.Add(Now());
    return result;
}

namespace {

// The bank's cards, in its order.
constexpr int UioEdu = 0;
constexpr int VfioIntxEdu = 1;
constexpr int VfioMsiEdu = 2;
constexpr int MsixE1000e = 3;

// When the window thread received each hand-over of the worker it watches;
// wakes those waiting for the next.
class Receipts : public QObject
{
public:
    explicit Receipts(std::size_t events) { m_times.Reserve(events); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall) {
            m_times.Add(Now());
            const std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        }
        return QObject::eventFilter(watched, event);
    }
    std::size_t Count() const { return m_times.Count(); }
    std::vector<int64_t> Taken() const { return m_times.Taken(); }
    // False when fewer than count came by the deadline.
    bool WaitFor(std::size_t count, std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [&] { return m_times.Count() >= count; });
    }

private:
    Times m_times;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

struct Raise
{
    int64_t time;
    bool found_clear; // edu's status was 0 before it
};

// p50, p99 and max of the latencies in microseconds, as one text.
QString Spread(std::vector<int64_t> latencies)
{
    if (latencies.empty())
        return QStringLiteral("none");
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        const auto index =
            static_cast<std::size_t>(share * static_cast<double>(latencies.size() - 1));
        return static_cast<double>(latencies[index]) / 1000.0;
    };
    return QStringLiteral("p50 %1 us, p99 %2 us, max %3 us")
        .arg(at(0.50), 0, 'f', 0)
        .arg(at(0.99), 0, 'f', 0)
        .arg(static_cast<double>(latencies.back()) / 1000.0, 0, 'f', 0);
}

// The latency of each interrupt (times seen, in order) from the raise it
// answers: the first one not answered before. Under INTx the raises merged
// into a pending interrupt go with it; one that found the status set just
// as the acknowledge cleared it gives an interrupt of its own, which then
// answers the latest raise before it.
std::vector<int64_t> Latencies(const std::vector<Raise> &raises, const std::vector<int64_t> &seen,
                               bool intx)
{
    std::vector<int64_t> latencies;
    std::size_t next = 0;
    for (const int64_t time : seen) {
        if (next < raises.size() && raises[next].time <= time) {
            latencies.push_back(time - raises[next].time);
            ++next;
            while (intx && next < raises.size() && !raises[next].found_clear &&
                   raises[next].time <= time)
                ++next;
        } else if (next > 0) {
            latencies.push_back(time - raises[next - 1].time);
        }
    }
    return latencies;
}

double EnvironmentNumber(const char *name, double fallback)
{
    bool ok = false;
    const double value = qEnvironmentVariable(name).toDouble(&ok);
    return ok && value > 0 ? value : fallback;
}

// The interrupt workers still running; finished ones stay till the end.
QList<TIRQThread *> RunningWorkers()
{
    QList<TIRQThread *> workers =
        QCoreApplication::instance()->findChildren<TIRQThread *>(Qt::FindDirectChildrenOnly);
    workers.removeIf([](const TIRQThread *worker) { return worker->isFinished(); });
    return workers;
}

// Serves the window thread's events, sleeping in its event loop between
// them (QTRY_*'s waits sleep outside it, which would delay each hand-over),
// until done() holds; false if it did not within timeout.
template <typename Done> bool ServeUntil(Done done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || std::chrono::steady_clock::now() > deadline)
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
    return done();
}

} // namespace

class SoakTest : public QObject
{
    Q_OBJECT

    QString m_edu;
    QStringList m_vfioEdu; // the INTx card's, the MSI card's
    QString m_e1000e;
    double m_rate = 1000;
    double m_seconds = 10;

    QString Folder(int card) const
    {
        switch (card) {
        case UioEdu:
            return m_edu;
        case VfioIntxEdu:
            return m_vfioEdu[0];
        case VfioMsiEdu:
            return m_vfioEdu[1];
        default:
            return m_e1000e;
        }
    }

    // The kernel's count of the card's interrupts.
    std::optional<uint64_t> Kernel(int card) const
    {
        const QString address = testvm::Address(Folder(card));
        switch (card) {
        case UioEdu:
            return testvm::UioEvents(m_edu);
        case VfioIntxEdu:
            return testvm::ProcInterrupts(QStringLiteral("vfio-intx(%1)").arg(address));
        case VfioMsiEdu:
            return testvm::ProcInterrupts(QStringLiteral("vfio-msi[0](%1)").arg(address));
        default:
            return testvm::ProcInterrupts(QStringLiteral("vfio-msix[0](%1)").arg(address));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(testvm::Inside());
        m_rate = EnvironmentNumber("CORVANE_SOAK_RATE", m_rate);
        m_seconds = EnvironmentNumber("CORVANE_SOAK_SECONDS", m_seconds);
        const auto edu = testvm::PciDevice(testvm::QemuVendor, testvm::EduDevice);
        QVERIFY2(edu, "no edu bound to uio_pci_generic");
        m_edu = *edu;
        m_vfioEdu =
            testvm::PciDevices(testvm::QemuVendor, testvm::EduDevice, QStringLiteral("vfio-pci"));
        QVERIFY2(m_vfioEdu.size() == 2, qPrintable(m_vfioEdu.join(u' ')));
        const auto e1000e = testvm::PciDevice(testvm::IntelVendor, testvm::E1000eDevice,
                                              QStringLiteral("vfio-pci"));
        QVERIFY2(e1000e, "no e1000e bound to vfio-pci");
        m_e1000e = *e1000e;
        const char *edu_acknowledge = "read = 0x24, write = 0x64";
        const QString bank = testvm::PrivateFile(
            QStringLiteral("/tmp/corvane-soak-%1").arg(QCoreApplication::applicationPid()),
            QStringLiteral("bank.toml"),
            testvm::PciCard(m_edu, "edu uio", 0x2000, "intx", edu_acknowledge) +
                testvm::PciCard(m_vfioEdu[0], "edu vfio intx", 0x3000, "intx", edu_acknowledge) +
                testvm::PciCard(m_vfioEdu[1], "edu vfio msi", 0x4000, "msi", edu_acknowledge) +
                testvm::PciCard(m_e1000e, "e1000e", 0x5000, "msix", "read = 0xC0, write = 0xC0"));
        QVERIFY(!bank.isEmpty());
        qputenv("KELDRO_BANK", bank.toLocal8Bit());
        QCOMPARE(GetNumCards(), 4);
    }

    void soak_data()
    {
        QTest::addColumn<int>("card");
        QTest::newRow("uio intx") << UioEdu;
        QTest::newRow("vfio intx") << VfioIntxEdu;
        QTest::newRow("vfio msi") << VfioMsiEdu;
        QTest::newRow("vfio msix") << MsixE1000e;
    }
    void soak()
    {
        QFETCH(int, card);
        const bool edu = card != MsixE1000e;
        const bool intx = card == UioEdu || card == VfioIntxEdu;
        const auto raises = static_cast<std::size_t>(m_rate * m_seconds);
        const auto period = static_cast<int64_t>(1e9 / m_rate);

        QStringList reports;
        SetErrorReportHook([&reports](const QString &title, const QString &text) {
            reports << title + u'|' + text;
        });
        auto form = std::make_unique<TMainForm>();
        form->show();
        // However the test ends: no worker left waiting, the window gone.
        // An abort ends a pending wait only: it is repeated until the worker
        // has ended, in case its wait was not yet pending.
        const std::shared_ptr<void> cleanup(nullptr, [&form, card](void *) {
            ServeUntil(
                [card] {
                    AbortRequest(card);
                    return RunningWorkers().isEmpty();
                },
                std::chrono::seconds(30));
            form.reset();
            SetErrorReportHook({});
        });
        form->findChild<QComboBox *>(QStringLiteral("CardCombo"))->setCurrentIndex(card);
        Receipts received(raises + 16);
        WaitReturns.Reserve(raises + 16);
        form->findChild<QAbstractButton *>(QStringLiteral("GenIRQButton"))->click();
        QCOMPARE(RunningWorkers().size(), 1);
        RunningWorkers().first()->installEventFilter(&received);
        QVERIFY(ServeUntil([] { return testvm::WaitingWorkers() == 1; }, std::chrono::seconds(30)));

        // Only now does the library hold the VFIO group the raiser borrows.
        const testvm::SharedRegisters registers =
            card == UioEdu ? testvm::MapResource0(m_edu) : testvm::BorrowVfioBar0(Folder(card));
        QVERIFY2(registers && registers->ok(), "the device's registers cannot be mapped");
        if (!edu) {
            testvm::SetUpE1000e(*registers);
        }
        QStringList actions;
        if (intx) {
            actions = testvm::IrqActions(Folder(card));
            QVERIFY2(actions.size() == 1,
                     qPrintable(QStringLiteral("the INTx line of %1 has the handlers %2")
                                    .arg(testvm::Address(Folder(card)), actions.join(u','))));
        }
        const std::optional<uint64_t> kernelBefore = Kernel(card);
        QVERIFY(kernelBefore);

        std::vector<Raise> raised;
        raised.reserve(raises);
        std::atomic<bool> lost{false};
        std::atomic<bool> done{false};
        const int64_t started = Now();
        // Joined however the test ends, asked to stop first.
        std::jthread raiser([&](const std::stop_token &stop) {
            int64_t next = Now() + period;
            for (std::size_t i = 0; i < raises && !stop.stop_requested(); ++i) {
                if (!edu && !received.WaitFor(i, std::chrono::steady_clock::now() +
                                                     std::chrono::seconds(30))) {
                    lost = true;
                    break;
                }
                const timespec due{static_cast<time_t>(next / 1'000'000'000),
                                   static_cast<long>(next % 1'000'000'000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
                }
                if (!edu) {
                    testvm::EndE1000eThrottle(*registers);
                }
                const bool clear = !edu || registers->Read(testvm::EduStatus) == 0;
                raised.push_back({Now(), clear});
                if (edu)
                    registers->Write(testvm::EduRaise, 1);
                else
                    registers->Write(testvm::E1000eCauseSet, testvm::E1000eLinkChange);
                // Late, it goes on from now rather than in a burst.
                next = std::max(next + period, Now());
            }
            done = true;
        });
        // The window thread serves its events meanwhile.
        QVERIFY(
            ServeUntil([&] { return done.load(); },
                       std::chrono::milliseconds(static_cast<int64_t>(m_seconds * 4000) + 60000)));
        raiser.join();
        const int64_t ended = Now();
        QVERIFY2(!lost, qPrintable(QStringLiteral("the window never received the interrupt of "
                                                  "raise %1 of the e1000e")
                                       .arg(raised.size())));

        const auto clear = static_cast<std::size_t>(std::count_if(
            raised.begin(), raised.end(), [](const Raise &r) { return r.found_clear; }));
        const std::size_t merged = raises - clear;
        // Every raise counts under MSI and MSI-X; under INTx, those that
        // found the status clear, and perhaps one that found it set just as
        // the acknowledge read it.
        const std::size_t least = intx ? clear : raises;
        const auto count = [card] {
            return std::size_t{CardData[static_cast<std::size_t>(card)].IRQCount};
        };
        const bool came = ServeUntil([&] { return count() >= least; }, std::chrono::seconds(60));
        // Quiet: the worker waits again and edu has nothing pending.
        QVERIFY(ServeUntil(
            [&] {
                return testvm::WaitingWorkers() == 1 &&
                       (!edu || registers->Read(testvm::EduStatus) == 0);
            },
            std::chrono::seconds(60)));
        const std::size_t window = count();
        const uint64_t kernel = *Kernel(card) - *kernelBefore;

        const std::vector<int64_t> waits = WaitReturns.Taken();
        const std::vector<int64_t> receipts = received.Taken();
        const QString line =
            QStringLiteral("vm-soak: %1: %2 raises at %3/s in %4 s: %5 found the status clear, "
                           "%6 merged; window %7, kernel %8%9; raise to wait return %10; raise "
                           "to window %11")
                .arg(QLatin1StringView(QTest::currentDataTag()))
                .arg(raises)
                .arg(m_rate, 0, 'f', 0)
                .arg(static_cast<double>(ended - started) / 1e9, 0, 'f', 1)
                .arg(edu ? QString::number(clear) : QStringLiteral("(unread)"))
                .arg(edu ? QString::number(merged) : QStringLiteral("none"))
                .arg(window)
                .arg(kernel)
                .arg(intx ? QStringLiteral(", INTx line alone (%1)").arg(actions.join(u','))
                          : QString())
                .arg(Spread(Latencies(raised, waits, intx)),
                     Spread(Latencies(raised, receipts, intx)));
        std::fprintf(stderr, "%s\n", qPrintable(line));
        std::fflush(stderr);

        QVERIFY2(came && window >= least && window <= raises,
                 qPrintable(QStringLiteral("%1 interrupts in the window, of %2 that had to "
                                           "come and %3 raised")
                                .arg(window)
                                .arg(least)
                                .arg(raises)));
        // Each interrupt returned from one wait and was handed over once,
        // and the kernel counted each. Under VFIO INTx not quite: a raise
        // that lands between the acknowledge and the unmask finds the line
        // still asserted at the unmask, and vfio-pci sends that interrupt on
        // to the program without its handler running, so the line's count
        // misses it. The device's status above is the ground truth there.
        QCOMPARE(WaitReturns.Count(), window);
        QCOMPARE(received.Count(), window);
        if (card == VfioIntxEdu) {
            QVERIFY2(kernel <= uint64_t{window},
                     qPrintable(QStringLiteral("the kernel counted %1, the window %2")
                                    .arg(kernel)
                                    .arg(window)));
        } else {
            QCOMPARE(kernel, uint64_t{window});
        }
        QCOMPARE(reports, QStringList());
    }
};

int main(int argc, char **argv)
{
    if (testvm::RefuseOutside(argv[0]))
        return 2;
    QApplication app(argc, argv);
    SoakTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SoakTest.moc"
