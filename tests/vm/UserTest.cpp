// Access without root: run as an unprivileged user, the window reads a card
// bound to vfio-pci through the group node the packaged udev rule gives the
// keldro group (tests/vm/udev-rule.sh sets that up). A member of the group
// reads the card's registers; anyone else is refused, and the library says
// what to do. Runs only inside the VM, from tests/vm/guest.sh.
#include "CardModel.h"
#include "Edition.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <grp.h>
#include <keldro/Control.h>
#include <unistd.h>
#include <vector>

namespace {

// Goes by the supplementary groups this process holds, not by the member list in the group
// database, so a user newly added to the group counts only from a new session on. A system without
// the group gives false.
bool InKeldroGroup()
{
    const group *keldro = getgrnam("keldro");
    if (keldro == nullptr)
        return false;
    // With size 0, getgroups stores nothing and returns the number of groups, which sizes the
    // buffer for the second call.
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return std::find(groups.begin(), groups.end(), keldro->gr_gid) != groups.end();
}

// Function must match exactly, part anywhere in the arguments of that same call.
bool JournalHas(const std::string &function, const std::string &part)
{
    for (const keldro::Call &call : keldro::Journal()) {
        if (call.function == function && call.args.find(part) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

class UserTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(testvm::Inside());
        // Root passes the node's permission check whatever its group, so the refused case could
        // not be seen.
        QVERIFY2(getuid() != 0, "this test runs as an unprivileged user");
        const QStringList vfio =
            testvm::PciDevices(testvm::QemuVendor, testvm::EduDevice, QStringLiteral("vfio-pci"));
        QVERIFY(!vfio.isEmpty());
        const QString bank = testvm::PrivateFile(
            QStringLiteral("%1/corvane-user").arg(qEnvironmentVariable("HOME")),
            QStringLiteral("bank.toml"),
            QStringLiteral("[[card]]\npci = \"%1\"\nname = \"edu\"\nbase = 0x3000\n"
                           "ports = \"bar0\"\nbars = [\"bar0\", \"bar0\", \"bar0\"]\n"
                           "interrupts = \"none\"\n")
                .arg(testvm::Address(vfio.first())));
        QVERIFY(!bank.isEmpty());
        // Set ahead of GetNumCards, which must then count the single card written above.
        qputenv("KELDRO_BANK", bank.toLocal8Bit());
        QCOMPARE(GetNumCards(), 1);
    }

    void registersByGroup()
    {
        // Membership picks the expected outcome, so the same test serves both kinds of user.
        const bool member = InKeldroGroup();
        TMainForm form;
        form.show();
        form.findChild<QComboBox *>(QStringLiteral("CardCombo"))->setCurrentIndex(0);
        // findChild gives null for a widget the window lacks, and the result is used at once.
        if constexpr (edition::Bar)
            form.findChild<QComboBox *>(QStringLiteral("BARCombo"))->setCurrentIndex(0);
        form.findChild<QLineEdit *>(QStringLiteral("OffsetEdit"))->setText(QStringLiteral("0"));
        QTest::mouseClick(form.findChild<QAbstractButton *>(QStringLiteral("Read32Button")),
                          Qt::LeftButton);
        const QString read = form.findChild<QLineEdit *>(QStringLiteral("DataEdit"))->text();
        if (member) {
            QCOMPARE(read, QStringLiteral("010000ED")); // edu's identification
            QVERIFY(!JournalHas("DeviceFault", "Permission denied"));
        } else {
            // A refused read shows all ones; the journal entries below tell why it failed.
            QCOMPARE(read, QStringLiteral("FFFFFFFF"));
            QVERIFY(JournalHas("DeviceFault", "Permission denied"));
            QVERIFY(JournalHas("DeviceFault", "keldro group"));
        }
    }
};

int main(int argc, char **argv)
{
    if (testvm::RefuseOutside(argv[0]))
        return 2;
    // Must exist before the test creates its window, since Qt widgets need a QApplication.
    QApplication app(argc, argv);
    UserTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "UserTest.moc"
