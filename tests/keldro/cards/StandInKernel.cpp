/*
 * Plays the kernel behind a fake system's PCI driver files by taking over write() for the whole
 * process. Answer() turns the descriptor into a path and lets Kernel decide: a path it handles
 * gets a result or an errno, and the rest goes on to the C library. Which driver holds a device is
 * kept in the tree itself, as the device's driver link, while the set-up and the log of writes sit
 * in one process-wide State. Native(), Refuse() and RaiseAt() belong after the constructor, which
 * resets what they set.
 */
#include "StandInKernel.h"

#include "support/TestSupport.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <keldro/Inspect.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

namespace keldrotest {
namespace {

// The mutex guards everything here but count, which is atomic so that it can be read without the
// lock.
struct State
{
    std::mutex mutex;
    bool active = false;
    std::string root; // canonical, as /proc/self/fd names files
    std::map<std::string, std::string> native;
    // Keyed by driver, then device address; the value is the errno the probe gives.
    std::map<std::pair<std::string, std::string>, int> refusals;
    QStringList writes;
    std::atomic<int> count{0};
    std::string raiseAt; // relative to the root
    int signal = 0;
};

// Never destroyed: the C library and Qt write late at exit.
State &TheState()
{
    static auto *state = new State;
    return *state;
}

ssize_t RealWrite(int fd, const void *buffer, size_t size)
{
    using WriteFunction = ssize_t (*)(int, const void *, size_t);
    // RTLD_NEXT finds the definition that follows this program's own; calling write by name would
    // come straight back into the override below.
    static const auto next = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
    return next(fd, buffer, size);
}

std::string Trimmed(const char *text, size_t size)
{
    std::string line(text, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

std::string Basename(const std::string &path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
    return path.substr(path.rfind('/') + 1);
}

class Kernel
{
public:
    Kernel(State &state, std::string root) : state_(state), root_(std::move(root)) {}

    std::string Device(const std::string &address) const
    {
        return root_ + "/sys/bus/pci/devices/" + address;
    }
    bool Exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }

    std::string DriverOf(const std::string &address) const
    {
        char target[PATH_MAX];
        const std::string link = Device(address) + "/driver";
        // readlink adds no terminator, so the string is built from the returned size. A missing
        // link gives -1 and so an empty name, which the callers take as "no driver".
        const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
        return size > 0 ? Basename(std::string(target, static_cast<std::size_t>(size)))
                        : std::string();
    }
    std::string OverrideOf(const std::string &address) const
    {
        const auto text = keldro::ReadSysfsLine(Device(address) + "/driver_override");
        // "(null)" is the text Write() stores for a cleared override, so it has to read back as
        // none.
        return !text || *text == "(null)" ? std::string() : *text;
    }

    // The kernel's match: the override alone when one is set, else the ID
    // table, which only the device's native driver's holds here.
    bool Matches(const std::string &driver, const std::string &address) const
    {
        const std::string override = OverrideOf(address);
        if (!override.empty()) {
            return override == driver;
        }
        const auto native = state_.native.find(address);
        return native != state_.native.end() && native->second == driver;
    }

    // A probe: 0 and the device bound, or the driver's errno.
    int Probe(const std::string &driver, const std::string &address) const
    {
        if (!Exists(root_ + "/sys/bus/pci/drivers/" + driver)) {
            return ENODEV;
        }
        // Checked before the link is touched, so a refused device keeps the binding state it had.
        if (const auto refusal = state_.refusals.find({driver, address});
            refusal != state_.refusals.end()) {
            return refusal->second;
        }
        const std::string link = Device(address) + "/driver";
        // symlink does not replace an existing name and would fail with EEXIST.
        unlink(link.c_str());
        const std::string target = root_ + "/sys/bus/pci/drivers/" + driver;
        return symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
    }

    // What write() answers for a file of the kernel's; nothing for others.
    std::optional<ssize_t> Write(int fd, const std::string &path, const char *text, size_t size)
    {
        const std::string prefix = root_ + "/sys/bus/pci/";
        if (!path.starts_with(prefix)) {
            return std::nullopt;
        }
        const std::string file = path.substr(prefix.size());
        const std::string value = Trimmed(text, size);
        // Success reports the caller's full size, not the trimmed one: "0000:01:00.0\n" is matched
        // as 12 characters but answered with 13, so the caller sees no short write.
        const auto answer = [size](int error) -> ssize_t {
            if (error == 0) {
                return static_cast<ssize_t>(size);
            }
            errno = error;
            return -1;
        };
        if (file == "drivers_probe") {
            Log(file, value);
            // Always a success: a probe that no driver takes is no error.
            if (Exists(Device(value)) && DriverOf(value).empty()) {
                const std::string override = OverrideOf(value);
                const auto native = state_.native.find(value);
                const std::string chosen = !override.empty()               ? override
                                           : native != state_.native.end() ? native->second
                                                                           : std::string();
                if (!chosen.empty()) {
                    Probe(chosen, value);
                }
            }
            return answer(0);
        }
        if (file.starts_with("drivers/")) {
            // 8 is the length of "drivers/": "drivers/vfio-pci/bind" leaves "vfio-pci/bind", which
            // splits into the driver "vfio-pci" and the name "bind".
            const std::string rest = file.substr(8);
            const auto slash = rest.find('/');
            if (slash == std::string::npos) {
                return std::nullopt;
            }
            const std::string driver = rest.substr(0, slash);
            const std::string name = rest.substr(slash + 1);
            if (name != "bind" && name != "unbind") {
                return std::nullopt;
            }
            Log(file, value);
            if (!Exists(Device(value))) {
                return answer(ENODEV);
            }
            if (name == "unbind") {
                // An unbound device has an empty driver name, so it fails here just as one held by
                // another driver does.
                if (DriverOf(value) != driver) {
                    return answer(ENODEV);
                }
                unlink((Device(value) + "/driver").c_str());
                return answer(0);
            }
            // The match comes before the busy check, so a driver that does not match gets ENODEV
            // even when the device is already bound.
            if (!Matches(driver, value)) {
                return answer(ENODEV);
            }
            if (!DriverOf(value).empty()) {
                return answer(EBUSY);
            }
            return answer(Probe(driver, value));
        }
        if (file.starts_with("devices/") && file.ends_with("/driver_override")) {
            Log(file, value);
            // The file gets the text a later read should show, which can differ in length from
            // what was written: a lone "\n" stores the 7 bytes of "(null)\n", yet the caller is
            // told 1.
            const std::string shown = (value.empty() ? std::string("(null)") : value) + "\n";
            if (RealWrite(fd, shown.data(), shown.size()) < 0) {
                return -1;
            }
            return answer(0);
        }
        return std::nullopt;
    }

private:
    void Log(const std::string &file, const std::string &value)
    {
        // Runs before the write is judged or carried out, so refused writes are listed too, and a
        // handler run by the raise below sees the tree as it was before this write.
        state_.writes.append(QString::fromStdString("sys/bus/pci/" + file + " < " + value));
        // Counted before the raise, so the handler's WriteCount() includes this write. The mutex
        // is held at that point, so a handler must not call anything that locks it.
        ++state_.count;
        if (state_.signal != 0 && "sys/bus/pci/" + file == state_.raiseAt) {
            raise(state_.signal);
        }
    }

    State &state_;
    std::string root_;
};

thread_local bool inKernel = false;

std::optional<ssize_t> Answer(int fd, const void *buffer, size_t size)
{
    State &state = TheState();
    // Tested before the lock, because the mutex is not recursive: a write made on this thread
    // while one is being answered, say from a raised signal's handler, would otherwise block on
    // itself. It goes to the C library instead.
    if (inKernel) {
        return std::nullopt;
    }
    const std::lock_guard lock(state.mutex);
    if (!state.active) {
        return std::nullopt;
    }
    // Set until the answer is ready, so it also covers the path lookup and the Qt calls in Log().
    inKernel = true;
    Kernel kernel(state, state.root);
    const auto answer =
        kernel.Write(fd, keldrotest::DescriptorPath(fd), static_cast<const char *>(buffer), size);
    inKernel = false;
    return answer;
}

} // namespace

StandInKernel::StandInKernel(const FakeSystem &system)
{
    char root[PATH_MAX];
    // Paths are compared by prefix with what the descriptor resolves to, so a symlink left in the
    // root would keep every write from matching.
    if (realpath(QFile::encodeName(system.Path(".")).constData(), root) == nullptr) {
        qFatal("cannot resolve the stand-in root");
    }
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.root = root;
    state.native.clear();
    state.refusals.clear();
    state.writes.clear();
    state.count = 0;
    // Zero disarms the raise, so a raiseAt left from an earlier instance has no effect.
    state.signal = 0;
    state.active = true;
}

StandInKernel::~StandInKernel()
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    // Only the answering stops; the log and the count stay until the next constructor clears them.
    state.active = false;
}

void StandInKernel::Native(const QString &address, const QString &driver)
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.native[address.toStdString()] = driver.toStdString();
}

void StandInKernel::Refuse(const QString &driver, const QString &address, int error)
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.refusals[{driver.toStdString(), address.toStdString()}] = error;
}

void StandInKernel::RaiseAt(const QString &file, int signal)
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.raiseAt = file.toStdString();
    // Stays armed after it fires: each later write to the same file raises it again, until it is
    // set to 0.
    state.signal = signal;
}

// Takes no lock, so a handler that interrupts a write in progress can call it without blocking.
int StandInKernel::WriteCount()
{
    return TheState().count.load();
}

QStringList StandInKernel::Writes() const
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    return state.writes;
}

} // namespace keldrotest

extern "C" {

// C linkage and default visibility keep the plain name write exported, so that calls from shared
// libraries can resolve to it as well.
__attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer, size_t size)
{
    if (const auto answer = keldrotest::Answer(fd, buffer, size)) {
        return *answer;
    }
    return keldrotest::RealWrite(fd, buffer, size);
}

} // extern "C"
