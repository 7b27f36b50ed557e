// The bank a process starts with: the file KELDRO_BANK names. Each
// case runs in a process of its own (see CMakeLists.txt), because the
// library reads the file once, on its first call.
#include "support/StderrCapture.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QTest>

using keldrotest::StderrCapture;

class StartupTests : public QObject
{
    Q_OBJECT

private slots:
    void goodFile()
    {
        StderrCapture capture;
        const int32_t count = GetNumCards();
        QCOMPARE(capture.Take(), QByteArray());
        QCOMPARE(count, 7); // the file's card_count fault

        uint32_t id = 0;
        uint32_t base = 0;
        uint32_t nameSize = 0;
        QCOMPARE(QueryCardInfo(1, &id, &base, &nameSize, nullptr), 1u);
        QCOMPARE(id, 0x1B40u);
        QCOMPARE(base, 0x260u);
        QCOMPARE(QueryCardInfo(0, &id, &base, &nameSize, nullptr), 0u); // query_fails
    }

    // A bad file: one line on stderr, then an empty bank rather than a crash.
    void badFile()
    {
        const QByteArray path = qgetenv("KELDRO_BANK");
        StderrCapture capture;
        const int32_t count = GetNumCards();
        QCOMPARE(capture.Take(),
                 "libKELDRO: " + path + ":9: 'base' must be an integer from 0 to 0xFFFFFFFF\n");
        QCOMPARE(count, 0);
        uint32_t base = 0xDEAD;
        QCOMPARE(QueryCardInfo(0, nullptr, &base, nullptr, nullptr), 0u);
        QCOMPARE(base, 0xDEADu);
    }
};

int keldrotest::RunStartupTests(int argc, char **argv)
{
    StartupTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "StartupTests.moc"
