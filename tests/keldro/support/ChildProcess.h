// A program the tests start and watch. Started with fork and exec rather
// than QProcess: Qt's process start uses clone flags that the 32-bit build's
// emulator refuses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sockettest {

// Variables to set (a value) or remove (nothing), over this process's own.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess
{
public:
    // Starts program with arguments, through the build's emulator if it has
    // one. Its standard output and error go to files, so it never blocks on
    // them; its standard input stays open until CloseInput.
    ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
                 const EnvironmentChanges &changes = {});
    ~ChildProcess(); // kills it if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // Waits until its standard output holds text (at most 20 s).
    bool WaitForOutput(const std::string &text) const;
    void CloseInput();
    // Waits for it to end (at most 20 s): its exit status, or -1 when it was
    // ended by a signal or did not end.
    int Wait();

    std::string Output() const;
    std::string Errors() const;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string outputFile_;
    std::string errorFile_;
    std::optional<int> status_;
};

// Runs program to its end with its input closed: its status and output.
struct Run
{
    int status = -1;
    std::string out;
    std::string err;
};
Run RunToEnd(const std::string &program, const std::vector<std::string> &arguments);

} // namespace sockettest
