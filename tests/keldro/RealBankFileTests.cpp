// Bank files that name real devices: every refusal, the checks of the file
// as a whole, where the library looks for its bank file, and the restart
// such a bank allows.
#include "support/FakeSystem.h"
#include "support/TestSupport.h"

#include <KELDRO.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <keldro/TrustedPath.h>
#include <linux/capability.h>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using keldrotest::FakeSystem;
using keldrotest::JournalHas;

namespace {

// A folder or link of a stand-in tree, by its path in the tree.
struct TreeEntry
{
    // Relative to the tree's root, without a leading slash. Parents need an entry of their own
    // ahead of their children.
    QString path;
    QString target; // a link's, "/x" being x at the tree's root; empty for a folder
    mode_t mode = 0700;
    std::optional<uid_t> owner; // nothing: the test's user
};
using Tree = QList<TreeEntry>;

TreeEntry Folder(const QString &path, mode_t mode = 0700, std::optional<uid_t> owner = {})
{
    return {path, {}, mode, owner};
}

// The mode of 0 is never applied: Build goes by the target and sets modes on folders only.
TreeEntry Link(const QString &path, const QString &target, std::optional<uid_t> owner = {})
{
    return {path, target, 0, owner};
}

// A tree in a temporary folder, named by its real path as the library
// names the folders it walks.
class TreeFixture
{
public:
    // Messages are compared with paths built from this root. If the temporary folder were itself
    // reached through a link, the unresolved name would not match the one the library reports.
    TreeFixture() : root_(QDir(dir_.path()).canonicalPath()) {}

    // An empty path gives the root without a trailing slash, so that "%1/open" in an expected
    // message expands to a plain path.
    QString Path(const QString &relative) const
    {
        return relative.isEmpty() ? root_ : root_ + '/' + relative;
    }

    // Makes the entries in list order and stops at the first failure. A link may be made before
    // its target exists, which the loop of two links needs.
    bool Build(const Tree &tree) const
    {
        for (const TreeEntry &entry : tree) {
            const QByteArray path = QFile::encodeName(Path(entry.path));
            // A target with a leading slash is moved under the tree's root. Any other is stored as
            // given, and the system resolves it from the folder the link is in.
            const QByteArray target = QFile::encodeName(
                entry.target.startsWith('/') ? root_ + entry.target : entry.target);
            // mkdir's mode is cut by the umask: with 022, a folder asked for as 0777 would come
            // out as 0755 and the loose rows would test nothing. The chmod sets the exact bits,
            // the sticky one included.
            const bool made =
                entry.target.isEmpty()
                    ? mkdir(path.constData(), 0700) == 0 && chmod(path.constData(), entry.mode) == 0
                    : symlink(target.constData(), path.constData()) == 0;
            // lchown acts on the link itself. chown would follow it and change the owner of the
            // folder it leads to.
            if (!made ||
                (entry.owner && lchown(path.constData(), *entry.owner, *entry.owner) != 0)) {
                return false;
            }
        }
        return true;
    }

    // Leaves the file readable and writable by its owner only, so that a refusal can come only
    // from the path to it. Truncating lets a test put a second bank in the same place.
    void WriteBank(const QString &relative, const QByteArray &text) const
    {
        QFile file(Path(relative));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(text) != text.size() ||
            !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            qFatal("cannot write %s", qPrintable(file.fileName()));
        }
    }

private:
    // Must stay declared before root_: members are initialised in this order, and root_ is
    // computed from dir_.
    QTemporaryDir dir_;
    QString root_;
};

} // namespace

// Lets a QTest column hold a Tree. It stands outside the unnamed namespace because the macro
// specialises a Qt template, which has to be done at global scope.
Q_DECLARE_METATYPE(Tree)

class RealBankFileTests : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a bank text with a piece of the message it must give. The number after
    // "bank.toml:" counts from 1 within that text, so a row also pins which card or key gets the
    // blame.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        // The header is at 1, which puts the address at 2 and any key appended after it at 3.
        const QByteArray pci = "[[card]]\npci = ";
        // In turn: no function digit, device 0x20 above the highest 0x1f, function 8 above 7, a
        // digit that is not hexadecimal, a domain of three digits, a trailing slash, a path, a
        // leading blank, and a number in place of a string.
        for (const char *address : {"\"0000:00:04\"", "\"0000:00:20.0\"", "\"0000:00:04.8\"",
                                    "\"0000:0g:04.0\"", "\"000:00:04.0\"", "\"0000:00:04.0/\"",
                                    "\"../../../../x\"", "\" 0000:00:04.0\"", "4"}) {
            QTest::addRow("pci %s", address)
                << pci + address + "\n"
                << "bank.toml:2: 'pci' must be a PCI address DDDD:BB:DD.F";
        }
        // Only the exact spelling passes. "/dev/../dev/watchdog0" would lead to a proper device
        // and is still refused, as are a leading zero, a number of four digits and a bare name.
        for (const char *path : {"\"/dev/watchdogx\"", "\"/dev/../dev/watchdog0\"",
                                 "\"/dev/watchdog01\"", "\"/dev/watchdog1000\"", "\"watchdog0\""}) {
            QTest::addRow("watchdog %s", path)
                << QByteArray("[[card]]\nbase = 1\nwatchdog = ") + path + "\n"
                << "bank.toml:3: 'watchdog' must be \"/dev/watchdog\" or \"/dev/watchdogN\"";
        }
        // A PCI card may have a base, so the conflict appears only at the watchdog key, at 4.
        QTest::newRow("both kinds") << QByteArray("[[card]]\npci = \"0000:00:04.0\"\nbase = 1\n"
                                                  "watchdog = \"/dev/watchdog0\"\n")
                                    << "bank.toml:4: a [[card]] is either a PCI card";
        QTest::newRow("real key on a simulated card")
            << QByteArray("[[card]]\nname = \"x\"\ndevice = 1\nbase = 0x300\nports = \"io\"\n")
            << "bank.toml:5: 'ports' is a key of real cards";
        QTest::newRow("watchdog key on a PCI card")
            << QByteArray("[[card]]\npci = \"0000:00:04.0\"\naccept_restart = true\n")
            << "bank.toml:3: 'accept_restart' is not a key of a PCI card";
        QTest::newRow("PCI key on a watchdog")
            << QByteArray(
                   "[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 1\ncos_ports = [1, 2, 3]\n")
            << "bank.toml:4: 'cos_ports' is not a key of a watchdog card";
        // Reported at the card's header, although the key itself stands at 3.
        QTest::newRow("temperature on a real card")
            << QByteArray("[[card]]\npci = \"0000:00:04.0\"\ntemperature = 40\n")
            << "bank.toml:1: 'temperature' is only for simulated cards";
        // A key that is not there has no place of its own, so the header is named.
        QTest::newRow("watchdog without base")
            << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog0\"\n")
            << "bank.toml:1: a watchdog [[card]] has no 'base'";
        QTest::newRow("region")
            << pci + "\"0000:00:04.0\"\nports = \"bar6\"\n"
            << "bank.toml:3: 'ports' must be \"io\", \"bar0\" to \"bar5\" or \"none\"";
        QTest::newRow("bars count") << pci + "\"0000:00:04.0\"\nbars = [\"bar0\"]\n"
                                    << "bank.toml:3: 'bars' must be a list of 3 regions";
        QTest::newRow("interrupts") << pci + "\"0000:00:04.0\"\ninterrupts = \"legacy\"\n"
                                    << "bank.toml:3: 'interrupts' must be \"auto\", \"intx\", "
                                       "\"msi\", \"msix\" or \"none\"";
        // The expected text stops partway through the message. Four is not among the counts
        // allowed.
        QTest::newRow("cos ports count") << pci + "\"0000:00:04.0\"\ncos_ports = [1, 2, 3, 4]\n"
                                         << "bank.toml:3: 'cos_ports' must be a list of 3, 6";
        QTest::newRow("cos port range") << pci + "\"0000:00:04.0\"\ncos_ports = [1, 2, -3]\n"
                                        << "bank.toml:3: 'cos_ports' must be an integer from 0";
        QTest::newRow("step without region")
            << pci + "\"0000:00:04.0\"\nacknowledge = [ { read = 4 } ]\n"
            << "bank.toml:3: an 'acknowledge' step has no 'region'";
        QTest::newRow("step doing nothing")
            << pci + "\"0000:00:04.0\"\nacknowledge = [ { region = \"bar0\" } ]\n"
            << "bank.toml:3: an 'acknowledge' step needs 'read', 'write' or both";
        // A step that only writes has no value read beforehand to write back, so it has to give
        // one.
        QTest::newRow("step writing nothing")
            << pci + "\"0000:00:04.0\"\nacknowledge = [ { region = \"bar0\", write = 4 } ]\n"
            << "bank.toml:3: an 'acknowledge' step that writes without reading needs a 'value'";
        QTest::newRow("step width") << pci + "\"0000:00:04.0\"\nacknowledge = [ { region = "
                                             "\"bar0\", read = 4, width = 24 } ]\n"
                                    << "bank.toml:3: 'width' must be 8, 16 or 32";
        QTest::newRow("step key")
            << pci + "\"0000:00:04.0\"\nacknowledge = [ { region = \"bar0\", red = 4 } ]\n"
            << "bank.toml:3: unknown key 'red' in an 'acknowledge' step";
        QTest::newRow("allow_reboot") << QByteArray("allow_reboot = 1\n")
                                      << "bank.toml:1: 'allow_reboot' must be true or false";
        // The port edition reads a watchdog's status at base + 4 by absolute
        // address: no other card may answer there.
        QTest::newRow("watchdog base in a simulated card")
            << QByteArray("[[card]]\nname = \"x\"\ndevice = 1\nbase = 0x2A0\n"
                          "[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2BF\n")
            << "bank.toml:5: base 0x2BF of card 1 lies in the I/O range of card 0 (0x2A0 to 0x2BF)";
        // A watchdog card takes 8 ports, 0x2A0 to 0x2A7, where a simulated card takes 32. The base
        // here is the last of the 8. The message speaks of card 1, yet the position given is that
        // of the watchdog, card 0.
        QTest::newRow("simulated card in a watchdog's range")
            << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n"
                          "[[card]]\nname = \"x\"\ndevice = 1\nbase = 0x2A7\n")
            << "bank.toml:1: base 0x2A7 of card 1 lies in the I/O range of card 0 (0x2A0 to 0x2A7)";
        // Here the position is that of the PCI card, the second header, at 4.
        QTest::newRow("PCI base in a watchdog's range")
            << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n"
                          "[[card]]\npci = \"0000:00:04.0\"\nbase = 0x2A4\n")
            << "bank.toml:4: base 0x2A4 of card 1 lies in the I/O range of card 0";
        // One device, however the file spells it, serves one card.
        QTest::newRow("same PCI device twice")
            << QByteArray("[[card]]\npci = \"0000:00:04.0\"\n[[card]]\npci = \"00000000:00:04.0\"\n"
                          "[[card]]\npci = \"0000:00:04.1\"\n")
            << "bank.toml:3: card 1 names the same PCI device 0000:00:04.0 as card 0";
        // The plain node and the numbered one are the same device, and the message calls it
        // watchdog0 whichever spelling the card used.
        QTest::newRow("same watchdog twice")
            << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog\"\nbase = 0x2A0\n"
                          "[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2B0\n")
            << "bank.toml:4: card 1 names the same watchdog watchdog0 as card 0";
    }

    // The expected text may stand anywhere in the message, since the path before it changes with
    // the temporary folder.
    void refusals()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        FakeSystem system;
        std::string message;
        QVERIFY(!keldro::LoadBankFile(system.WriteBank(text).toStdString(), message));
        QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
        // Every refusal has to fit on one line.
        QVERIFY2(message.find('\n') == std::string::npos, message.c_str());
    }

    // The counterpart of the range rows above. The watchdog takes 0x2A0 to 0x2A7, the next card
    // starts at 0x2A8, and the last takes 0x280 to 0x29F, so the ranges touch on both sides
    // without sharing a port.
    void adjacentRangesAreFine()
    {
        FakeSystem system;
        std::string error;
        QVERIFY2(keldro::LoadBankFile(system
                                          .WriteBank(R"(
[[card]]
watchdog = "/dev/watchdog0"
base = 0x2A0
[[card]]
name = "after it"
device = 1
base = 0x2A8
[[card]]
name = "before it"
device = 1
base = 0x280
)")
                                          .toStdString(),
                                      error),
                 error.c_str());
    }

    // As ssh refuses a loose key: others must not be able to change which
    // devices the library opens.
    void loosePermissions_data()
    {
        // Each row loosens either the file or the folder and keeps the other at its owner's bits,
        // so the message can only be about the one.
        QTest::addColumn<mode_t>("fileMode");
        QTest::addColumn<mode_t>("folderMode");
        QTest::addColumn<QString>("error");
        QTest::newRow("file writable by group")
            << mode_t{0620} << mode_t{0700} << "the file is writable by group or others";
        QTest::newRow("file writable by others")
            << mode_t{0602} << mode_t{0700} << "the file is writable by group or others";
        QTest::newRow("folder writable by others")
            << mode_t{0600} << mode_t{0777} << "/home is writable by group or others";
        QTest::newRow("folder writable by group")
            << mode_t{0600} << mode_t{0770} << "/home is writable by group or others";
    }

    void loosePermissions()
    {
        QFETCH(mode_t, fileMode);
        QFETCH(mode_t, folderMode);
        QFETCH(QString, error);
        FakeSystem system;
        // The same file is loaded twice, first naming a device and then naming none. Only the
        // first may be refused for its permissions.
        const QByteArray real = "[[card]]\npci = \"0000:00:04.0\"\n";
        const QByteArray simulated = "[[card]]\nname = \"x\"\ndevice = 1\nbase = 0x300\n";
        const QString path = system.WriteBank(real);
        // chmod ignores the umask, so the group and other bits come out exactly as the row has
        // them.
        chmod(QFile::encodeName(path).constData(), fileMode);
        chmod(QFile::encodeName(system.Path("home")).constData(), folderMode);
        std::string message;
        QVERIFY(!keldro::LoadBankFile(path.toStdString(), message));
        QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
        QVERIFY2(QString::fromStdString(message).startsWith("libKELDRO: " + path + ": "),
                 message.c_str());
        // The prefix already names the file, so the fault after it must not repeat the path.
        QVERIFY2(QString::fromStdString(message).count(path) == 1, message.c_str());
        // A bank of simulated cards only names no device: as before.
        QFile file(path);
        // Written over the loosened file in place. The owner keeps the write bit in every row, so
        // the open works without root too.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(simulated) == simulated.size());
        // Closing flushes the text to disk; the library would otherwise read an empty file.
        file.close();
        // Sets the row's mode again, so the simulated bank is loaded under the same loose
        // permissions that stopped the real one.
        chmod(QFile::encodeName(path).constData(), fileMode);
        QVERIFY2(keldro::LoadBankFile(path.toStdString(), message), message.c_str());
    }

    void fileOfAnotherUser()
    {
        // Skipped and not failed, since chown to another user needs a privilege that an ordinary
        // run lacks.
        if (getuid() != 0) {
            QSKIP("only root can give a file to another user");
        }
        FakeSystem system;
        const QString path = system.WriteBank("[[card]]\npci = \"0000:00:04.0\"\n");
        // The number need not belong to an account; it only has to differ from the uid running the
        // test.
        QCOMPARE(chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        std::string message;
        QVERIFY(!keldro::LoadBankFile(path.toStdString(), message));
        QVERIFY2(message.find("is owned by another user") != std::string::npos, message.c_str());
    }

    // Every folder and link the file is reached through counts, up to "/":
    // others must not be able to put a file of their own in its place.
    void pathToTheFile_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<QString>("bank");    // where the bank file is, in the tree
        QTest::addColumn<QString>("current"); // the current folder, in the tree; empty: kept
        QTest::addColumn<QString>("path");    // given: in the tree, or relative to current
        QTest::addColumn<QString>("error");   // %1: the tree's root; empty: loaded
        // Streams the values in the order of the columns above, which QTest matches by position
        // and type.
        auto row = [](const char *name, const Tree &tree, const QString &bank,
                      const QString &current, const QString &path, const QString &error) {
            QTest::newRow(name) << tree << bank << current << path << error;
        };
        // %1 stands for the tree's root, known only once the fixture exists; pathToTheFile fills
        // it in.
        const QString open = "folder %1/open is writable by group or others (and not sticky)";
        // The bank's own folder is private, but whoever may write to "open" can rename "me" and
        // put another folder under its name.
        const Tree below = {Folder("open", 0777), Folder("open/me")};
        row("folder above writable by others", below, "open/me/bank.toml", {}, "open/me/bank.toml",
            open);
        row("folder above writable by group", {Folder("open", 0770), Folder("open/me")},
            "open/me/bank.toml", {}, "open/me/bank.toml", open);
        // In a sticky folder others may add entries but cannot rename or remove those of the user,
        // so the bank stays in place and loads.
        row("in a sticky folder open to all", {Folder("shared", 01777)}, "shared/bank.toml", {},
            "shared/bank.toml", {});
        // The folder behind the link is private. The link is not: others could replace it, so the
        // folder holding it counts.
        row("link in a folder open to all",
            {Folder("me"), Folder("open", 0777), Link("open/config", "../me")}, "me/bank.toml", {},
            "open/config/bank.toml", open);
        // "../me" is resolved from "home", where the link is, and every folder passed on the way
        // belongs to the user.
        row("link of mine", {Folder("me"), Folder("home"), Link("home/config", "../me")},
            "me/bank.toml", {}, "home/config/bank.toml", {});
        // The path as given passes only through "home". The loose folder comes in through the
        // link's target, so checking the given names alone would miss it.
        row("link to below a loose folder",
            below + Tree{Folder("home"), Link("home/config", "/open/me")}, "open/me/bank.toml", {},
            "home/config/bank.toml", open);
        // The last name on the path may be a link as well, and then the folder it leads into
        // counts too.
        row("file a link into a loose folder",
            {Folder("me"), Folder("open", 0777), Link("me/bank.toml", "../open/bank.toml")},
            "open/bank.toml", {}, "me/bank.toml", open);
        // Each link leads to the other, so the walk has to give up. This is the one tree in which
        // a simulated bank cannot be read either.
        row("links in a loop", {Folder("me"), Link("me/a", "b"), Link("me/b", "a")}, "me/bank.toml",
            {}, "me/a/bank.toml", "cannot read the file");
        // The given path contains no folder at all. The check has to climb from the current folder
        // to find the loose one above it.
        row("relative, below a loose folder", below, "open/me/bank.toml", "open/me", "bank.toml",
            open);
        // The ".." steps out of "me", and the path then goes down into the loose folder beside it.
        row("relative, up into a loose folder", {Folder("me"), Folder("open", 0777)},
            "open/bank.toml", "me", "../open/bank.toml", open);
        row("relative", {Folder("me"), Folder("me/sub")}, "me/sub/bank.toml", "me", "sub/bank.toml",
            {});
        // Only root can make these.
        row("folder above of another user", {Folder("theirs", 0755, 65534), Folder("theirs/me")},
            "theirs/me/bank.toml", {}, "theirs/me/bank.toml",
            "folder %1/theirs is owned by another user (uid 65534)");
        // The sticky bit does not bind the folder's owner, who may still rename or remove what
        // others keep there, so the owner counts even here.
        row("sticky folder of another user", {Folder("shared", 01777, 65534)}, "shared/bank.toml",
            {}, "shared/bank.toml", "folder %1/shared is owned by another user (uid 65534)");
        // Both folders belong to the user; the link alone does not, and the message names the
        // link, not its target.
        row("link of another user",
            {Folder("me"), Folder("home"), Link("home/config", "../me", 65534)}, "me/bank.toml", {},
            "home/config/bank.toml", "link %1/home/config is owned by another user (uid 65534)");
    }

    void pathToTheFile()
    {
        QFETCH(Tree, tree);
        QFETCH(QString, bank);
        QFETCH(QString, current);
        QFETCH(QString, path);
        QFETCH(QString, error);
        // Rows without an owner run for everyone. The others need root to build their tree, so
        // they are skipped before anything is made.
        if (getuid() != 0 && std::ranges::any_of(tree, [](const TreeEntry &entry) {
                return entry.owner.has_value();
            })) {
            QSKIP("only root can give a folder or link to another user");
        }
        TreeFixture fixture;
        QVERIFY(fixture.Build(tree));
        fixture.WriteBank(bank, "[[card]]\npci = \"0000:00:04.0\"\n");
        const QString saved = QDir::currentPath();
        // Runs even when a failed check leaves the function early. Being declared after the
        // fixture, it also runs before the fixture removes its folder, so the process does not end
        // up inside a deleted one.
        const auto restore = qScopeGuard([&] { QDir::setCurrent(saved); });
        if (!current.isEmpty()) {
            QVERIFY(QDir::setCurrent(fixture.Path(current)));
        }
        // With a current folder set, the path is handed over in its relative form, since making it
        // absolute would leave nothing for those rows to test.
        const std::string given = (current.isEmpty() ? fixture.Path(path) : path).toStdString();
        std::string message;
        const bool loaded = keldro::LoadBankFile(given, message).has_value();
        // The message has to repeat the path exactly as it was given, relative or not, while the
        // folder it blames is named in full from the root.
        const QString expected = QString::fromStdString("libKELDRO: " + given + ": ") +
                                 QString(error).replace("%1", fixture.Path(""));
        if (error.isEmpty()) {
            QVERIFY2(loaded, message.c_str());
        } else {
            QVERIFY(!loaded);
            QVERIFY2(QString::fromStdString(message).startsWith(expected), message.c_str());
        }
        // A bank of simulated cards loads from wherever it can be read.
        fixture.WriteBank(bank, "[[card]]\nname = \"x\"\ndevice = 1\nbase = 0x300\n");
        // Whatever the tree's owners and modes, the simulated bank must load. Only the loop of
        // links still stops it, because there the file cannot be reached.
        const bool readable = error != "cannot read the file";
        QCOMPARE(keldro::LoadBankFile(given, message).has_value(), readable);
    }

    // The folders checked are the ones the file was opened through: a folder
    // renamed away once open changes nothing, and one put in its place before
    // it is opened is the one checked. Here a folder open to all takes the
    // place of the user's.
    void checksWhatWasOpened_data()
    {
        // Names the folder whose opening triggers the exchange; empty means the tree's root.
        QTest::addColumn<QString>("swapAt"); // once this folder of the tree is open
        QTest::addColumn<bool>("mineRead");
        // "me" is already held open when it is renamed, so the user's own file is still the one
        // found.
        QTest::newRow("once the folder is open") << "me" << true;
        // At the root "me" has not been opened yet, so the folder now bearing that name is both
        // opened and checked.
        QTest::newRow("before the folder is opened") << "" << false;
    }

    void checksWhatWasOpened()
    {
        QFETCH(QString, swapAt);
        QFETCH(bool, mineRead);
        TreeFixture fixture;
        QVERIFY(fixture.Build({Folder("me"), Folder("theirs", 0777)}));
        fixture.WriteBank("me/bank.toml", "mine");
        fixture.WriteBank("theirs/bank.toml", "theirs");
        bool swapped = false;
        // OpenCheckingPath calls this with the folders it goes through. The exchange happens once,
        // and swapped becomes true only if both renames worked.
        const auto swap = [&](const std::string &folder) {
            if (!swapped && folder == fixture.Path(swapAt).toStdString()) {
                const QByteArray me = QFile::encodeName(fixture.Path("me"));
                // The user's folder must move aside first: rename cannot put a folder in the place
                // of one that is not empty.
                swapped = rename(me.constData(), (me + ".old").constData()) == 0 &&
                          rename(QFile::encodeName(fixture.Path("theirs")).constData(),
                                 me.constData()) == 0;
            }
        };
        const keldro::OpenedFile opened =
            keldro::OpenCheckingPath(fixture.Path("me/bank.toml").toStdString(), swap);
        // Without this, the first row would pass even if the callback never saw the folder and
        // nothing was exchanged.
        QVERIFY(swapped);
        QFile file;
        // Reads through the handle that was opened, not by name, because the name may lead to the
        // other file by now. DontCloseHandle keeps QFile from closing a handle that opened still
        // holds.
        QVERIFY(file.open(opened.file.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle));
        // The two files differ in content, so the text tells which folder the handle came from.
        QCOMPARE(file.readAll(), mineRead ? "mine" : "theirs");
        const QString untrusted = QString::fromStdString(opened.untrusted.value_or(""));
        if (mineRead) {
            QVERIFY2(untrusted.isEmpty(), qPrintable(untrusted));
        } else {
            // The blame falls on the path "me", the name the loose folder bears after the
            // exchange.
            QVERIFY2(untrusted.startsWith("folder " + fixture.Path("me") +
                                          " is writable by group or others"),
                     qPrintable(untrusted));
        }
    }

    void lookupOrder_data()
    {
        QTest::addColumn<QByteArray>("named");   // KELDRO_BANK
        QTest::addColumn<QByteArray>("earlier"); // KELDRO_SIM_CONFIG, its earlier name
        QTest::addColumn<QByteArray>("config");  // XDG_CONFIG_HOME, relative to the root
        QTest::addColumn<bool>("userFile");      // <config>/keldro/bank.toml exists
        QTest::addColumn<bool>("homeFile");      // <home>/.config/keldro/bank.toml exists
        QTest::addColumn<bool>("systemFile");    // /etc/keldro/bank.toml exists
        QTest::addColumn<QString>("found");      // relative to the root; empty: none
        const QByteArray none;
        // All the files further down the order exist as well, so the row shows which one wins and
        // not merely which one is there.
        QTest::newRow("variable first") << QByteArray("/named.toml") << none << QByteArray("/xdg")
                                        << true << true << true << "named.toml";
        QTest::newRow("earlier name still read")
            << none << QByteArray("/earlier.toml") << QByteArray("/xdg") << true << true << true
            << "earlier.toml";
        QTest::newRow("new name wins")
            << QByteArray("/named.toml") << QByteArray("/earlier.toml") << QByteArray("/xdg")
            << true << true << true << "named.toml";
        QTest::newRow("user's folder")
            << none << none << QByteArray("/xdg") << true << true << true << "xdg/keldro/bank.toml";
        // The file under .config in the home folder exists and is still passed over:
        // XDG_CONFIG_HOME replaces that folder and does not add to it.
        QTest::newRow("then the system's") << none << none << QByteArray("/xdg") << false << true
                                           << true << "etc/keldro/bank.toml";
        QTest::newRow("default config folder") << none << none << QByteArray() << true << true
                                               << true << "home/.config/keldro/bank.toml";
        // Taken as given, "xdg" would depend on the current folder. The lookup goes on as if the
        // variable were not set.
        QTest::newRow("relative XDG_CONFIG_HOME ignored")
            << none << none << QByteArray("xdg") << true << true << true
            << "home/.config/keldro/bank.toml";
        QTest::newRow("none") << none << none << QByteArray("/xdg") << false << false << false
                              << QString();
    }

    void lookupOrder()
    {
        QFETCH(QByteArray, named);
        QFETCH(QByteArray, earlier);
        QFETCH(QByteArray, config);
        QFETCH(bool, userFile);
        QFETCH(bool, homeFile);
        QFETCH(bool, systemFile);
        QFETCH(QString, found);
        FakeSystem system;
        const QByteArray root = QFile::encodeName(system.Path(""));
        for (const auto &[relative, present] :
             {std::pair{QString("xdg/keldro/bank.toml"), userFile},
              std::pair{QString("home/.config/keldro/bank.toml"), homeFile},
              std::pair{QString("etc/keldro/bank.toml"), systemFile}}) {
            // The files stay empty, for the lookup goes by their presence and does not parse them.
            // The ones named by variables are not made here, so a name given that way is returned
            // without the file having to exist.
            if (present) {
                QDir().mkpath(QFileInfo(system.Path(relative)).path());
                QFile file(system.Path(relative));
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
        }
        // The environment belongs to the whole process. These values go back right after the
        // lookup and ahead of the checks, since a failing check returns at once and would leave
        // the changes behind.
        const QByteArray savedNamed = qgetenv("KELDRO_BANK");
        const QByteArray savedEarlier = qgetenv("KELDRO_SIM_CONFIG");
        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray savedHome = qgetenv("HOME");
        // An empty value has to count as naming no file; most rows rely on that to reach the later
        // places.
        qputenv("KELDRO_BANK", named.isEmpty() ? QByteArray() : root + named);
        qputenv("KELDRO_SIM_CONFIG", earlier.isEmpty() ? QByteArray() : root + earlier);
        if (config.isEmpty()) {
            qunsetenv("XDG_CONFIG_HOME");
        } else {
            // Only an absolute value is moved under the test's root. The relative one is passed on
            // untouched, or the row for it would test an absolute path.
            qputenv("XDG_CONFIG_HOME", config.startsWith('/') ? root + config : config);
        }
        qputenv("HOME", root + "/home");
        const auto result = keldro::FindBankFile();
        qputenv("KELDRO_BANK", savedNamed);
        qputenv("KELDRO_SIM_CONFIG", savedEarlier);
        qputenv("XDG_CONFIG_HOME", savedConfig);
        qputenv("HOME", savedHome);
        if (found.isEmpty()) {
            QVERIFY(!result);
        } else {
            QVERIFY(result);
            // Both sides are tidied first, so a doubled slash where root and name are joined does
            // not count as a difference.
            QCOMPARE(QDir::cleanPath(QString::fromStdString(*result)),
                     QDir::cleanPath(system.Path(found)));
        }
    }

    // A bank this user cannot reach is the bank, refused with the file and
    // the permission, never skipped for the system's or the simulated cards.
    // Each row: what stops the user at $XDG_CONFIG_HOME/keldro/bank.toml
    // (the system's bank is there too), and the reader's fault; %1 is the
    // root, %u the user's uid.
    void unreachableBankIsRefused_data()
    {
        // Selects the branch in unreachableBankIsRefused that spoils the path. The fault is the
        // whole remainder of the message, compared for equality and not searched for.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::newRow("a folder on the way the user may not search")
            << "folder"
            << "permission denied to search folder %1/xdg/keldro (uid %u needs x on it)";
        QTest::newRow("a file the user may not read")
            << "file"
            << "permission denied to read it (uid %u needs r on it)";
        // A file that is simply absent would send the lookup on to the next place. A link under
        // the bank's name shows that one was meant, so the message names both the link and where
        // it leads.
        QTest::newRow("a link to nothing")
            << "link"
            << "%1/xdg/gone.toml does not exist (link %1/xdg/keldro/bank.toml leads there)";
        QTest::newRow("the keldro folder a link to nothing")
            << "folder link"
            << "%1/xdg/nowhere does not exist (link %1/xdg/keldro leads there)";
    }

    void unreachableBankIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        FakeSystem system;
        const QString root = system.Path("");
        const QString folder = system.Path("xdg/keldro");
        const QString bank = folder + "/bank.toml";
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(system.Path("etc/keldro")));
        // The lookup runs as a user without privileges, who must be able to pass through every
        // folder down to the bank. Otherwise one higher up would stop it before the fault the row
        // sets up.
        for (const QString &path : {root, system.Path("xdg"), folder}) {
            QCOMPARE(chmod(QFile::encodeName(path).constData(), 0755), 0);
        }
        // A simulated bank would load whatever its owner or mode, so a refusal here can only come
        // from not reaching the file. The copy under etc is what a lookup that wrongly moved on
        // would find.
        const QByteArray text = "[[card]]\nname = \"Sim\"\ndevice = 0x10\nbase = 0x300\n";
        for (const QString &path : {bank, system.Path("etc/keldro/bank.toml")}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        // A folder with mode 0 cannot be emptied by an ordinary user, so the modes come back
        // before the tree is removed. Where a link leads nowhere chmod fails, and its result is
        // ignored.
        const auto restore = qScopeGuard([&] {
            chmod(QFile::encodeName(folder).constData(), 0755);
            chmod(QFile::encodeName(bank).constData(), 0644);
        });
        if (kind == "folder") {
            // Without x on the folder even asking whether the bank exists is denied. The lookup
            // must tell that apart from the file not being there.
            QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0), 0);
        } else if (kind == "file") {
            QCOMPARE(chmod(QFile::encodeName(bank).constData(), 0), 0);
        } else if (kind == "link") {
            QVERIFY(QFile::remove(bank));
            // Resolved from xdg/keldro, where the link is, so it leads to xdg/gone.toml, as the
            // row's message says.
            QCOMPARE(symlink("../gone.toml", QFile::encodeName(bank).constData()), 0);
        } else {
            // The folder has to go before a link can take its name. The link then leads to
            // xdg/nowhere, beside it.
            QVERIFY(QDir(folder).removeRecursively());
            QCOMPARE(symlink("nowhere", QFile::encodeName(folder).constData()), 0);
        }

        const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(system.Path("xdg")));
        // Packs both results into one string: the path found, a newline, then the error or
        // "(loaded)". The lookup and the load both run without privileges, as root would pass the
        // mode bits.
        const std::string answer = keldrotest::AsUserWithoutPrivileges([] {
            const auto found = keldro::FindBankFile();
            std::string error;
            const bool loaded = found && keldro::LoadBankFile(*found, error).has_value();
            return found.value_or("(none)") + "\n" + (loaded ? "(loaded)" : error);
        });
        qputenv("XDG_CONFIG_HOME", savedConfig);

        const QStringList lines = QString::fromStdString(answer).split('\n');
        // Exactly two lines also means that the error contains no newline of its own.
        QCOMPARE(lines.size(), 2);
        // The user's bank must be the answer although it cannot be read, and not the system's,
        // which could be.
        QCOMPARE(QDir::cleanPath(lines[0]), QDir::cleanPath(bank));
        // Built on the path as the lookup returned it, because the message repeats that spelling.
        // The fault is copied first, since replace changes the string it is called on.
        const QString expected = "libKELDRO: " + lines[0] + ": cannot read the file: " +
                                 QString(fault)
                                     .replace("%1", QDir::cleanPath(root))
                                     .replace("%u", QString::number(keldrotest::UnprivilegedUid()));
        QCOMPARE(lines[1], expected);
    }

    void emergencyRebootRefusedWithRealCards()
    {
        // Should the refusal ever break, this process still cannot reboot.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the interface splits each capability set into two 32-bit words, so the
        // kernel fills two elements. CAP_SYS_BOOT is number 22 and lies in the first.
        __user_cap_data_struct caps[2] = {};
        // Reads the current sets first, so that writing them back changes this one bit and no
        // other.
        QCOMPARE(syscall(SYS_capget, &header, caps), 0L);
        // Clearing the effective bit alone would not last, as a permitted capability can be raised
        // again; it therefore goes from the permitted set too. Giving one up needs no privilege.
        // Nothing restores it, so this thread stays without it afterwards.
        caps[0].effective &= ~(1u << CAP_SYS_BOOT);
        caps[0].permitted &= ~(1u << CAP_SYS_BOOT);
        caps[0].inheritable &= ~(1u << CAP_SYS_BOOT);
        QCOMPARE(syscall(SYS_capset, &header, caps), 0L);
        // Reads the sets back, so the call below is reached only once the kernel reports the
        // capability gone.
        QCOMPARE(syscall(SYS_capget, &header, caps), 0L);
        QCOMPARE(caps[0].effective & (1u << CAP_SYS_BOOT), 0u);

        FakeSystem system;
        // One watchdog card makes this a bank with a real device, and the text does not set
        // allow_reboot.
        system.UseBankText("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n");
        // Zero is the refusal. The journal must then hold a DeviceFault entry that names the
        // setting which would have allowed the restart.
        QCOMPARE(EmergencyReboot(), 0u);
        QVERIFY(JournalHas("DeviceFault", "allow_reboot = true"));
    }
};

// Hands back the number of failed tests from qExec, so zero means that all passed; skipped rows do
// not count as failures.
int keldrotest::RunRealBankFileTests(int argc, char **argv)
{
    RealBankFileTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "RealBankFileTests.moc"
