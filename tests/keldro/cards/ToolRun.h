// Runs the whole keldro-cards tool in the test's own process, so a test
// points it at stand-in files and simulated cards the way it points the
// library.
#pragma once

#include <QString>
#include <QStringList>

namespace keldrotest {

// What a run of the tool printed and how it ended.
struct Outcome
{
    int status = -1;
    QString out;
    QString err;
};

// Runs keldro-cards with these arguments, its stdout and stderr caught.
Outcome RunTool(const QStringList &arguments);

} // namespace keldrotest
