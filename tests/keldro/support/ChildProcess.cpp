/*
 * Runs a program as a child process with its output in temporary files and its input on a pipe,
 * and polls for what it prints and for its end. The constructor prepares arguments and
 * environment, forks, and keeps the pipe's write end. Wait stores the exit status in status_,
 * which also tells the destructor whether the child still has to be killed and reaped. If the
 * start fails, pid_ stays negative and Wait returns -1 at once. A child that reads its input to
 * the end needs CloseInput before Wait.
 */
#include "ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace sockettest {
namespace {

constexpr auto kPatience = std::chrono::seconds(20); // the 32-bit build runs emulated

std::string TemporaryFile()
{
    std::string name = "/tmp/sim_socket_tests.XXXXXX";
    // mkstemp fills in the X's in place, so name holds the real path afterwards. The file stays on
    // disk for the constructor to open by name.
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
    }
    return name;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> Environment(const EnvironmentChanges &changes)
{
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // Every variable named in changes is dropped here, even one that gets a new value, so none
        // appears twice. With A set to 2, an inherited "A=1" is skipped and "A=2" appended below;
        // with no value, A is simply gone.
        if (!changes.contains(variable.substr(0, variable.find('=')))) {
            result.push_back(variable);
        }
    }
    for (const auto &[name, value] : changes) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

// The result points into strings, which must outlive it and stay unchanged. The closing null is
// how execve finds the end of the list.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &arguments,
                           const EnvironmentChanges &changes)
    : outputFile_(TemporaryFile()), errorFile_(TemporaryFile())
{
    std::vector<std::string> command;
    // With an emulator, argv[0] is the emulator and the program becomes its first argument.
    if (const std::string emulator = SIM_TEST_EMULATOR; !emulator.empty()) {
        command.push_back(emulator);
    }
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = Environment(changes);
    // Prepared before the fork: the child of a threaded process may only
    // make system calls.
    std::vector<char *> argv = Pointers(command);
    std::vector<char *> envp = Pointers(environment);
    const int output = open(outputFile_.c_str(), O_WRONLY | O_CLOEXEC);
    const int errors = open(errorFile_.c_str(), O_WRONLY | O_CLOEXEC);
    int input[2];
    if (output < 0 || errors < 0 || pipe2(input, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The dup2 copies lose the close-on-exec flag while the originals keep it. The child
        // therefore holds no write end of its own input pipe, which would keep it from ever seeing
        // end of file.
        dup2(input[0], STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    close(input[0]);
    close(output);
    close(errors);
    input_ = input[1];
}

ChildProcess::~ChildProcess()
{
    // A stored status means the child is already reaped and its pid may belong to another process,
    // so no signal is sent then.
    if (started() && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    unlink(outputFile_.c_str());
    unlink(errorFile_.c_str());
}

bool ChildProcess::WaitForOutput(const std::string &text) const
{
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < giveUp) {
        // Rereads the whole file each time, so text that the child wrote in several pieces is
        // still found.
        if (Output().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void ChildProcess::CloseInput()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

int ChildProcess::Wait()
{
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (started() && !status_ && std::chrono::steady_clock::now() < giveUp) {
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            // Once set, the status is kept and later calls return it without waitpid, which can
            // reap a child only once.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_.value_or(-1);
}

std::string ChildProcess::Output() const
{
    return ReadFile(outputFile_);
}

std::string ChildProcess::Errors() const
{
    return ReadFile(errorFile_);
}

Run RunToEnd(const std::string &program, const std::vector<std::string> &arguments)
{
    ChildProcess child(program, arguments);
    // Closed before waiting, or a child reading its input would run until Wait gives up.
    child.CloseInput();
    Run run;
    run.status = child.Wait();
    run.out = child.Output();
    run.err = child.Errors();
    return run;
}

} // namespace sockettest
