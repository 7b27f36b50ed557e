/*
 * Runs the test suites one after another in a single process, each to its end whatever the earlier
 * ones returned, and adds up their results for the exit status.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // --startup runs only the suite that must touch the library first.
    std::vector<char *> args(argv, argv + argc);
    if (args.size() > 1 && std::strcmp(args[1], "--startup") == 0) {
        // The suite sees the arguments without the flag: "main --startup -v" becomes "main -v",
        // count 2.
        args.erase(args.begin() + 1);
        return keldrotest::RunStartupTests(static_cast<int>(args.size()), args.data());
    }

    int failures = 0;
    for (auto run : {keldrotest::RunCardQueryTests, keldrotest::RunBankFileTests,
                     keldrotest::RunJournalTests, keldrotest::RunRealBankFileTests}) {
        failures += run(argc, argv);
    }
    // The sum is not returned itself: an exit status keeps only its low eight bits on POSIX
    // systems, so 256 would read as success.
    return failures == 0 ? 0 : 1;
}
