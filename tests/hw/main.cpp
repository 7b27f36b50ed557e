/*
 * Runs both test suites under one QCoreApplication and exits with 1 if either reports a failure.
 */
#include <QCoreApplication>

int RunBankKeysTests(int argc, char **argv);
int RunDeviceTests(int argc, char **argv);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (auto run : {RunBankKeysTests, RunDeviceTests}) {
        failures += run(argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
