// A folder of the fuzz target's own, and a library that stays inside it:
// the bank it starts with is an empty file there, its control socket stays
// closed, and its system root (where it would look for /sys, /dev and /etc)
// is an empty folder there, so no input can reach a device of the machine.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <keldro/sim/Control.h>
#include <string>
#include <system_error>

class FuzzSandbox
{
public:
    // Call before the library's first use.
    FuzzSandbox()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        folder_ = pattern;
        std::filesystem::create_directory(folder_ / "root");
        const std::string emptyBank = (folder_ / "empty.toml").string();
        if (!std::ofstream(emptyBank)) {
            std::perror("empty bank file");
            std::abort();
        }
        setenv("KELDRO_BANK", emptyBank.c_str(), 1);
        setenv("KELDRO_SIM_SOCKET", "0", 1);
        keldro::UseSystemRoot((folder_ / "root").string());
    }
    ~FuzzSandbox()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    FuzzSandbox(const FuzzSandbox &) = delete;
    FuzzSandbox &operator=(const FuzzSandbox &) = delete;

    std::filesystem::path Path(const char *name) const { return folder_ / name; }

private:
    std::filesystem::path folder_;
};
