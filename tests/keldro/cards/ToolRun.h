// Runs the whole keldro-cards tool in the test's own process, so a test
// points it at stand-in files and simulated cards the way it points the
// library.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

namespace keldrotest {

// What a run of the tool printed and how it ended.
struct Outcome
{
    int status = -1;
    QString out;
    QString err;
    QByteArray rawOut; // stdout as written, byte for byte
};

// Runs keldro-cards with these arguments, its stdout and stderr caught.
Outcome RunTool(const QStringList &arguments);
// The same with arguments as bytes, which need not be UTF-8.
Outcome RunToolBytes(const std::vector<std::string> &arguments);

} // namespace keldrotest
