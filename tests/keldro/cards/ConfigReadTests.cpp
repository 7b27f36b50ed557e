// How much of a device's config space keldro-cards reads: only the standard
// header and the capabilities its walks pass, never the rest, where some
// chips lock up on a read. The stand-in config files are plain files, which
// tell nothing of what was read; this test program defines the C library's
// read calls itself (the executable's own definitions come first in symbol
// lookup) and records the offsets asked of any file named config under the
// stand-in root, passing every call on unchanged.

// The definitions below must be the plain calls, not their large-file
// redirections or fortified inlines.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE

#include "ToolRun.h"
#include "support/FakeSystem.h"

#include <CardIdentity.h>
#include <QFile>
#include <QList>
#include <QPair>
#include <QTest>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <keldro/Control.h>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

using keldrotest::FakeSystem;
using keldrotest::Outcome;
using keldrotest::RunTool;

namespace {

// State shared by the replaced read calls, which can run on whichever thread reads, and the
// ReadRecorder of a test. The mutex guards both root and ranges; a range holds the offset and the
// size asked for, not the bytes the call returned.
struct Reads
{
    std::mutex mutex;
    std::string root; // canonical; empty: not recording
    std::vector<std::pair<long long, long long>> ranges;
};

// Never destroyed: reads go on late at exit.
Reads &TheReads()
{
    // Built on first use, so a read made before main's own set-up still finds it.
    static auto *reads = new Reads;
    return *reads;
}

// Set while Record works on this thread: a read made from inside it returns at once instead of
// locking the mutex a second time, which std::mutex does not allow.
thread_local bool recording = false;

// A negative offset stands for "at the descriptor's current position". Callers must come here
// before the real call, since a read moves that position.
void Record(int fd, long long offset, size_t size)
{
    if (recording) {
        return;
    }
    Reads &reads = TheReads();
    const std::lock_guard lock(reads.mutex);
    // With no recorder alive the call costs a lock and no system call.
    if (reads.root.empty()) {
        return;
    }
    recording = true;
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating zero, hence the explicit length. If it fails the name stays
    // empty and matches nothing below.
    const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
    const std::string name =
        length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
    // The slash after the root keeps out a sibling: with root /tmp/a, /tmp/ab/config does not
    // count.
    if (name.starts_with(reads.root + "/") && name.ends_with("/config")) {
        if (offset < 0) {
            // A seek by 0 from the current position reports the position without moving it.
            offset = lseek64(fd, 0, SEEK_CUR);
        }
        reads.ranges.emplace_back(offset, static_cast<long long>(size));
    }
    recording = false;
}

template <typename Function> Function Next(const char *name)
{
    // RTLD_NEXT searches the objects after this one. A plain lookup would find this program's own
    // definition, and the call would recurse without end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Records the reads of the stand-in tree's config files while it lives.
class ReadRecorder
{
public:
    // The links in /proc/self/fd show resolved paths, so the root is resolved too; below a
    // symbolic link the prefix test in Record would otherwise match nothing. The state is shared
    // by the whole program, so one recorder may live at a time.
    explicit ReadRecorder(const FakeSystem &system)
    {
        char root[PATH_MAX];
        if (realpath(QFile::encodeName(system.Path(".")).constData(), root) == nullptr) {
            qFatal("cannot resolve the stand-in root");
        }
        Reads &reads = TheReads();
        const std::lock_guard lock(reads.mutex);
        reads.root = root;
        reads.ranges.clear();
    }
    ~ReadRecorder()
    {
        Reads &reads = TheReads();
        const std::lock_guard lock(reads.mutex);
        reads.root.clear();
    }
    // Returns a copy made under the lock, which the caller may keep after the recorder is gone.
    std::vector<std::pair<long long, long long>> Ranges() const
    {
        Reads &reads = TheReads();
        const std::lock_guard lock(reads.mutex);
        return reads.ranges;
    }
};

using Ranges = QList<QPair<int, int>>; // offset, length

// Config space of a PCI Express device: the header and these 32-bit words,
// every other byte 0xEE, which no walk may reach.
QByteArray Config(const QList<QPair<int, uint32_t>> &words, bool list = true)
{
    QByteArray bytes(4096, '\xEE');
    bytes.replace(0, 64, QByteArray(64, '\0'));
    // Interrupt pin 1 is INTA, the "INTx A" of the expected texts.
    bytes[0x3D] = 0x01;
    if (list) {
        // The status bit that announces a capability list, and the pointer to its first entry at
        // 0x40. With list false both stay 0.
        bytes[0x06] = 0x10;
        bytes[0x34] = 0x40;
    }
    for (const auto &[at, word] : words) {
        for (int byte = 0; byte < 4; ++byte) {
            // Lowest byte first, as config space is little-endian: 0x44332211 at 0x204 becomes 11
            // 22 33 44.
            bytes[at + byte] = static_cast<char>(word >> (8 * byte));
        }
    }
    return bytes;
}

// Header word of a standard capability: Capability(0x05, 0x50, 0x0004) gives 0x00045005. A next of
// 0 ends the list.
constexpr uint32_t Capability(uint8_t id, uint8_t next, uint16_t control = 0)
{
    return uint32_t{id} | uint32_t{next} << 8 | uint32_t{control} << 16;
}

// Header word of an extended capability, version 1: Extended(0x0001, 0x148) gives 0x14810001. next
// has 12 bits of room; higher ones would be shifted out.
constexpr uint32_t Extended(uint16_t id, uint16_t next)
{
    return uint32_t{id} | 1u << 16 | uint32_t{next} << 20;
}

} // namespace

class ConfigReadTests : public QObject
{
    Q_OBJECT

private slots:
    // Each row: config space, what is read from it (list's interrupts or a
    // plan's serial number), the bytes that may be read, and what is said.
    void readsOnlyTheWalk_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<Ranges>("allowed");
        QTest::addColumn<QString>("said");

        const Ranges header{{0, 64}};
        // MSI control 0x0004 holds 2 in bits 1 to 3, so 2^2 = 4 vectors; MSI-X control 0x0007 is
        // the table size less one, so 8. With both found, the entry at 0x60 must stay unread.
        QTest::newRow("MSI and MSI-X found, the rest of the list left")
            << Config({{0x40, Capability(0x05, 0x50, 0x0004)},
                       {0x50, Capability(0x11, 0x60, 0x0007)},
                       {0x60, Capability(0x01, 0x00)}})
            << false << header + Ranges{{0x40, 4}, {0x50, 4}} << "INTx A, MSI 4, MSI-X 8";
        QTest::newRow("a list to its end")
            << Config({{0x40, Capability(0x01, 0x48)}, {0x48, Capability(0x10, 0x00)}}) << false
            << header + Ranges{{0x40, 4}, {0x48, 4}} << "INTx A, MSI none, MSI-X none";
        // 0x44 points back to 0x40. The walk must stop by itself and answer "?" instead of "none",
        // as it reached no end of the list. Reading an entry twice would still pass, since ranges
        // limit where, not how often.
        QTest::newRow("a list that loops")
            << Config({{0x40, Capability(0x01, 0x44)}, {0x44, Capability(0x10, 0x40)}}) << false
            << header + Ranges{{0x40, 4}, {0x44, 4}} << "INTx A, MSI ?, MSI-X ?";
        QTest::newRow("no capability list")
            << Config({}, false) << false << header << "INTx A, MSI none, MSI-X none";
        // The serial number is the 8 bytes after the header at 0x200, hence 12 bytes allowed. It
        // is printed from the top byte of the upper word down: 0x88776655, then 0x44332211.
        QTest::newRow("serial number after two capabilities")
            << Config({{0x100, Extended(0x0001, 0x148)},
                       {0x148, Extended(0x000B, 0x200)},
                       {0x200, Extended(0x0003, 0x000)},
                       {0x204, 0x44332211},
                       {0x208, 0x88776655}})
            << true << Ranges{{0x100, 4}, {0x148, 4}, {0x200, 12}} << "88-77-66-55-44-33-22-11";
        QTest::newRow("no serial number")
            << Config({{0x100, Extended(0x0001, 0x000)}}) << true << Ranges{{0, 1}, {0x100, 4}}
            << "the card has no Device Serial Number";
    }
    void readsOnlyTheWalk()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, serial);
        QFETCH(Ranges, allowed);
        QFETCH(QString, said);
        const QString address = "0000:00:04.0";
        FakeSystem system;
        system.AddPci(address, 0x1234, 0x11e8, {{0xfe000000, 0x1000, false}});
        system.Write("sys/bus/pci/devices/" + address + "/config", 0, config);
        QString answer;
        std::vector<std::pair<long long, long long>> ranges;
        if (serial) {
            std::string error;
            // Loaded before the recorder starts, so that what is recorded comes from IdentifyCard
            // alone.
            const auto bank = keldro::LoadBankFile(
                system.WriteBank("[[card]]\npci = \"" + address.toUtf8() + "\"\n").toStdString(),
                error);
            QVERIFY2(bank, error.c_str());
            const ReadRecorder recorder(system);
            const keldrocards::CardIdentity identity =
                keldrocards::IdentifyCard(*bank, keldrocards::CardRef{});
            ranges = recorder.Ranges();
            // The note takes the serial number's place when there is none, which is what the last
            // row expects.
            answer = QString::fromStdString(identity.serial.value_or(identity.serialNote));
        } else {
            const ReadRecorder recorder(system);
            const Outcome run = RunTool({"list", "--all"});
            ranges = recorder.Ranges();
            QCOMPARE(run.status, 0);
            answer = run.out;
        }
        QVERIFY2(answer.contains(said), qPrintable(answer));
        // Without this, a recorder that saw nothing would pass the loop below unnoticed.
        QVERIFY(!ranges.empty());
        for (const auto &read : ranges) {
            const long long offset = read.first;
            const long long length = read.second;
            // A read must fit whole into one range. With {0x40, 4} and {0x44, 4} allowed, 8 bytes
            // at 0x40 fail, though the two ranges together cover them.
            const bool inside = std::any_of(allowed.begin(), allowed.end(), [&](const auto &range) {
                return offset >= range.first && offset + length <= range.first + range.second;
            });
            QVERIFY2(
                inside,
                qPrintable(QString("read of %1 bytes at 0x%2").arg(length).arg(offset, 0, 16)));
        }
    }
};

QTEST_GUILESS_MAIN(ConfigReadTests)
#include "ConfigReadTests.moc"

extern "C" {

// Default visibility keeps the definition exported even in a build that hides symbols; otherwise
// shared libraries would go on calling the C library's read. The -1 makes Record ask for the
// position.
__attribute__((visibility("default"))) ssize_t read(int fd, void *buffer, size_t size)
{
    Record(fd, -1, size);
    static const auto next = Next<ssize_t (*)(int, void *, size_t)>("read");
    return next(fd, buffer, size);
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void *buffer, size_t size,
                                                     off_t offset)
{
    Record(fd, offset, size);
    static const auto next = Next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return next(fd, buffer, size, offset);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void *buffer, size_t size,
                                                       off64_t offset)
{
    Record(fd, offset, size);
    static const auto next = Next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
    return next(fd, buffer, size, offset);
}

// The fortified forms, which other optimised code calls.
ssize_t __read_chk(int fd, void *buffer, size_t size, size_t room);
// room is the size of the caller's buffer; the real function checks size against it, so it is
// handed on as it came.
__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void *buffer, size_t size,
                                                          size_t room)
{
    Record(fd, -1, size);
    static const auto next = Next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
    return next(fd, buffer, size, room);
}

ssize_t __pread64_chk(int fd, void *buffer, size_t size, off64_t offset, size_t room);
__attribute__((visibility("default"))) ssize_t __pread64_chk(int fd, void *buffer, size_t size,
                                                             off64_t offset, size_t room)
{
    Record(fd, offset, size);
    static const auto next =
        Next<ssize_t (*)(int, void *, size_t, off64_t, size_t)>("__pread64_chk");
    return next(fd, buffer, size, offset, room);
}

ssize_t __pread_chk(int fd, void *buffer, size_t size, off_t offset, size_t room);
__attribute__((visibility("default"))) ssize_t __pread_chk(int fd, void *buffer, size_t size,
                                                           off_t offset, size_t room)
{
    Record(fd, offset, size);
    static const auto next = Next<ssize_t (*)(int, void *, size_t, off_t, size_t)>("__pread_chk");
    return next(fd, buffer, size, offset, room);
}

} // extern "C"
