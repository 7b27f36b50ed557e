/*
 * Captures a run by pointing descriptors 1 and 2 at temporary files around the call, then
 * restoring them and reading the files back. RunTool only converts its arguments and leaves the
 * rest to RunToolBytes.
 */
#include "ToolRun.h"

#include <QByteArray>
#include <Run.h>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace keldrotest {
namespace {

// Rewinds first, as the run left the shared offset at the end; closes the file, so callers must
// not reuse it.
QByteArray TakeBytes(std::FILE *file)
{
    QByteArray text;
    std::rewind(file);
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text.append(static_cast<char>(c));
    }
    std::fclose(file);
    return text;
}

} // namespace

Outcome RunTool(const QStringList &arguments)
{
    std::vector<std::string> words;
    for (const QString &argument : arguments) {
        words.push_back(argument.toStdString());
    }
    return RunToolBytes(words);
}

Outcome RunToolBytes(const std::vector<std::string> &arguments)
{
    std::vector<std::string> words{"keldro-cards"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers borrow from words, which must not change until Run returns.
    std::vector<const char *> argv;
    for (const std::string &word : words) {
        argv.push_back(word.c_str());
    }
    // Files rather than pipes: a run may print more than a pipe holds.
    std::FILE *out = std::tmpfile();
    std::FILE *err = std::tmpfile();
    // Text buffered earlier would otherwise land in the capture.
    std::cout.flush();
    std::fflush(nullptr);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    Outcome outcome;
    outcome.status = keldrocards::Run(static_cast<int>(argv.size()), argv.data());
    // Must precede the restore, or buffered output would miss the files.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    outcome.rawOut = TakeBytes(out);
    outcome.out = QString::fromUtf8(outcome.rawOut);
    outcome.err = QString::fromUtf8(TakeBytes(err));
    return outcome;
}

} // namespace keldrotest
