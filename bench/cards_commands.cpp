// How long keldro-cards list and check take on a machine of 256 PCI devices
// (a stand-in sysfs tree through the library's system root; names from this
// machine's hardware database), the bank naming 64 of them and a watchdog.
//
//   cards_commands [runs, default 20]
//
// Prints the median and the slowest run of each command; exits non-zero if a
// median misses the 100 ms target.
#include <Command.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <keldro/Control.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// MakeBank puts card n on device n * 3, so the last of the 64 cards sits on device 189. Keep
// (kCards - 1) * 3 below kDevices, or the bank names addresses the tree does not hold.
constexpr int kDevices = 256;
constexpr int kCards = 64;
constexpr double kTargetMs = 100.0;

void WriteFile(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Gives each bus 32 slots and uses function 0 throughout: index 189 becomes bus 5, slot 29, so
// "0000:05:1d.0". That is 12 characters and the terminator, within the 16 bytes.
std::string Address(int index)
{
    char text[16];
    std::snprintf(text, sizeof text, "0000:%02x:%02x.%x", index / 32, index % 32, 0);
    return text;
}

// Config space with an INTx pin, MSI and MSI-X, as root reads it.
std::string Config()
{
    // The status bit at 0x06 announces a capability list and 0x34 points to its head. MSI at 0x40
    // links to MSI-X at 0x50, whose next pointer stays zero and ends the chain. The offsets and
    // links must change together.
    std::string bytes(256, '\0');
    bytes[0x06] = 0x10;
    bytes[0x34] = 0x40;
    bytes[0x3D] = 1;
    bytes[0x40] = 0x05;
    bytes[0x41] = 0x50;
    bytes[0x42] = 0x04;
    bytes[0x50] = 0x11;
    bytes[0x52] = 0x07;
    return bytes;
}

// The tree: every fourth device a bridge or the host's own, the rest cards,
// in groups of two, half bound to vfio-pci.
void MakeMachine(const fs::path &root)
{
    const std::string config = Config();
    for (int index = 0; index < kDevices; ++index) {
        const std::string address = Address(index);
        const fs::path folder = root / "sys/bus/pci/devices" / address;
        WriteFile(folder / "vendor", "0x1234\n");
        WriteFile(folder / "device", "0x11e8\n");
        WriteFile(folder / "subsystem_vendor", "0x1af4\n");
        WriteFile(folder / "subsystem_device", "0x1100\n");
        WriteFile(folder / "class", index % 4 == 3 ? "0x060400\n" : "0xff0000\n");
        // Each line holds start, end and flags: a 1 MiB memory BAR, then 256 I/O ports. The loop
        // adds five empty lines, which makes seven: six BARs and the expansion ROM.
        std::string resource = "0x00000000fe000000 0x00000000fe0fffff 0x0000000000040200\n"
                               "0x000000000000c000 0x000000000000c0ff 0x0000000000040101\n";
        for (int bar = 2; bar < 7; ++bar) {
            resource += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        }
        WriteFile(folder / "resource", resource);
        WriteFile(folder / "config", config);
        // The driver alternates while the group number is index / 2, so devices 0 and 1 share
        // group 0 with one on each driver. Every group is therefore mixed.
        const std::string driver = index % 2 == 0 ? "vfio-pci" : "e1000e";
        fs::create_directories(root / "sys/bus/pci/drivers" / driver);
        // create_symlink throws if the link already exists, so the tree must be built in a fresh
        // root.
        fs::create_symlink(root / "sys/bus/pci/drivers" / driver, folder / "driver");
        const fs::path group = root / "sys/kernel/iommu_groups" / std::to_string(index / 2);
        fs::create_directories(group / "devices");
        fs::create_symlink(group, folder / "iommu_group");
        fs::create_symlink(folder, group / "devices" / address);
        WriteFile(root / "dev/vfio" / std::to_string(index / 2), "");
    }
    const fs::path watchdog = root / "sys/class/watchdog/watchdog0";
    WriteFile(watchdog / "identity", "i6300ESB timer\n");
    WriteFile(watchdog / "timeout", "30\n");
    WriteFile(watchdog / "nowayout", "0\n");
    WriteFile(watchdog / "state", "inactive\n");
    WriteFile(root / "dev/watchdog0", "");
}

std::string MakeBank(const fs::path &root)
{
    std::string text;
    for (int card = 0; card < kCards; ++card) {
        // Bases step by 0x100 from 0x1000 and are written in decimal: card 1 gets 4352, card 63
        // gets 20224. No two cards share a base, and the watchdog's 0x300 lies below them all.
        text += "[[card]]\npci = \"" + Address(card * 3) +
                "\"\nports = \"bar0\"\nbase = " + std::to_string(0x1000 + card * 0x100) +
                "\nacknowledge = [ { region = \"bar0\", read = 0x24, write = 0x64 } ]\n";
    }
    text += "[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x300\naccept_restart = true\n";
    const fs::path path = root / "home/bank.toml";
    WriteFile(path, text);
    // Sets exact modes, 0700 and 0600, so that they do not depend on the caller's umask.
    fs::permissions(root / "home", fs::perms::owner_all);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path.string();
}

// Milliseconds of each run of the tool, its output thrown away.
std::vector<double> Time(const std::vector<std::string> &words, int runs, int &status)
{
    // The pointers borrow from words, which must stay unchanged while the runs last.
    std::vector<const char *> argv;
    for (const std::string &word : words) {
        argv.push_back(word.c_str());
    }
    // Empties the buffers before the switch, or text still waiting in stdout would end up in
    // /dev/null.
    std::fflush(nullptr);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        status = keldrocards::Run(static_cast<int>(argv.size()), argv.data());
        // Flushing inside the timed span counts the writing of the output, and leaves nothing
        // buffered to surface once stdout is restored.
        std::fflush(nullptr);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    std::sort(times.begin(), times.end());
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    // Text that is not a number gives 0 and is raised to 1, since the median and the slowest run
    // need at least one time.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::string folder = (fs::temp_directory_path() / "cards-bench.XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path root = folder;
    MakeMachine(root);
    const std::string bank = MakeBank(root);
    // The commands run in this process, so the root set here must be in place before the first of
    // them.
    keldro::UseSystemRoot(root.string());

    bool met = true;
    for (const auto &command :
         {std::vector<std::string>{"keldro-cards", "list", "--all"},
          std::vector<std::string>{"keldro-cards", "list", "--json", "--bank", bank},
          std::vector<std::string>{"keldro-cards", "check", bank}}) {
        int status = -1;
        const std::vector<double> times = Time(command, runs, status);
        // With an even count this is the upper of the two middle times: index 10 of 20.
        const double median = times[times.size() / 2];
        std::string name;
        for (std::size_t word = 1; word < command.size(); ++word) {
            name += (word > 1 ? " " : "") + (command[word] == bank ? "BANK" : command[word]);
        }
        std::printf("%-28s median %7.2f ms  slowest %7.2f ms  (%d runs, exit %d)\n", name.c_str(),
                    median, times.back(), runs, status);
        met = met && median < kTargetMs;
    }
    std::printf("%d devices, %d bank cards: target %.0f ms %s\n", kDevices, kCards + 1, kTargetMs,
                met ? "met" : "missed");
    // With the error code, a failed clean-up neither throws nor changes the exit status.
    std::error_code error;
    fs::remove_all(root, error);
    return met ? 0 : 1;
}
