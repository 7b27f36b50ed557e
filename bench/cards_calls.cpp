// What a register read costs through keldro-cards on the simulated default
// bank, against the library's own call:
//
//   cards_calls [reads, default 10000]
//
// - the library: RelInPortL in a loop, in this process;
// - the command in this process: keldrocards::Run("read 4 14"), so the
//   command line, the card lookup and the printing without a process;
// - the command as a script runs it: a process per read (its start-up:
//   loading the library and setting up its bank);
// - a plan: one `keldro-cards run` of a plan with that many read checks,
//   its cost per check.
// Run it by hand; it prints the figures and exits 0.
#include "Command.h"

#include <KELDRO.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCard = 4;           // the default bank's generic card
constexpr uint32_t kOffset = 0x14; // its rate register

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs the tool with its output sent to /dev/null; its exit status.
int Spawn(const std::string &tool, const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(tool.c_str()));
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Report(const char *what, int reads, double seconds)
{
    std::printf("%-40s %8d reads  %9.3f s  %12.3f us per read\n", what, reads, seconds,
                seconds * 1e6 / reads);
}

} // namespace

int main(int argc, char **argv)
{
    const int reads = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (reads <= 0) {
        std::fprintf(stderr, "usage: cards_calls [reads]\n");
        return 2;
    }
    // The simulated default bank, in this process and in the tool's.
    unsetenv("KELDRO_BANK");
    unsetenv("KELDRO_SIM_CONFIG");
    setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
    const std::string tool =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "keldro-cards").string();

    auto start = Clock::now();
    uint32_t sum = 0;
    for (int i = 0; i < reads; ++i) {
        sum += RelInPortL(kCard, kOffset);
    }
    Report("library: RelInPortL", reads, Seconds(start));

    const std::string offset = "14";
    const char *const command[] = {"keldro-cards", "read", "4", offset.c_str()};
    const int savedOut = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    std::fflush(stdout);
    dup2(null, STDOUT_FILENO);
    start = Clock::now();
    int failed = 0;
    for (int i = 0; i < reads; ++i) {
        failed += keldrocards::Run(4, command) != 0 ? 1 : 0;
    }
    const double inProcess = Seconds(start);
    std::fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(null);
    close(savedOut);
    Report("command in this process: Run(read)", reads, inProcess);

    start = Clock::now();
    for (int i = 0; i < reads; ++i) {
        failed += Spawn(tool, {"read", "4", offset}) != 0 ? 1 : 0;
    }
    Report("command, a process per read", reads, Seconds(start));

    const std::filesystem::path plan = std::filesystem::temp_directory_path() /
                                       ("cards_calls_" + std::to_string(getpid()) + ".toml");
    {
        std::ofstream file(plan);
        file << "[[card]]\nnumber = " << kCard << "\n";
        for (int i = 0; i < reads; ++i) {
            file << "[[card.check]]\nname = \"read " << i << "\"\nread = " << kOffset
                 << "\nexpect = 0\n";
        }
    }
    start = Clock::now();
    failed += Spawn(tool, {"run", plan.string()}) != 0 ? 1 : 0;
    Report("plan: one run of that many read checks", reads, Seconds(start));
    start = Clock::now();
    failed += Spawn(tool, {"run", plan.string(), "--json"}) != 0 ? 1 : 0;
    Report("plan, JSON Lines", reads, Seconds(start));
    std::filesystem::remove(plan);

    std::printf("(%d failed runs; checksum %u)\n", failed, sum);
    return failed == 0 ? 0 : 1;
}
