// The control socket's suites; main runs them in turn.
#pragma once

#include <QString>
#include <QStringList>

class QProcess;

namespace sockettest {

int RunProtocolTests(int argc, char **argv);
int RunProcessTests(int argc, char **argv);

// Starts a program of this build: the 32-bit build's through the emulator.
void StartProgram(QProcess &process, const QString &program, const QStringList &arguments);

} // namespace sockettest
