/*
 * Answers the library's VFIO ioctl calls from one process-wide state, so that no real card or
 * kernel driver is needed. The constructor lays out the files and fills the state; from then on
 * ioctl asks Answer, which picks Container, Group or Device by the path behind the descriptor. The
 * calls must come in VFIO's order: group into container, then IOMMU type, then device descriptor.
 * That descriptor is open on a plain file, so register reads and writes reach the file without
 * passing through here, and tests look at the same bytes through Read and Write.
 */
#include "StandInVfio.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keldrotest {
namespace {

// Each region's place in the device file: far enough apart for any test.
constexpr uint64_t kRegionStride = 1ULL << 24;
constexpr uint64_t kConfigSize = 256;

// Region n starts at n * 16 MiB: BAR0 at 0, and config space, region 7, at 0x7000000.
uint64_t RegionOffset(uint32_t index)
{
    return uint64_t{index} * kRegionStride;
}

struct State
{
    std::mutex mutex;
    // While this is false every ioctl goes on to the C library. It is needed because the state
    // outlives each StandInVfio.
    bool active = false;
    VfioSetup setup;
    std::string address;
    std::string container; // the paths of the stand-in's files
    std::string group;
    std::string device;
    // Set by the group and container calls and cleared only by the constructor: closing a
    // descriptor is not seen here, so a container opened again still finds both set.
    bool groupSet = false;
    bool iommuSet = false;
    // The eventfds set on each interrupt index's vectors: duplicates, as the
    // kernel holds its own reference; -1 where a vector has none.
    std::array<std::vector<int>, VFIO_PCI_NUM_IRQS> triggers;
    bool intxMasked = false;
    int unmasks = 0;
    // Holds refused calls too, if they passed the size and range checks in SetIrqs.
    std::vector<IrqCall> calls;
};

// Never destroyed: the C library and Qt call ioctl late at exit.
State &TheState()
{
    static auto *state = new State;
    return *state;
}

// Reports an error the way the C library's ioctl does: -1, with the reason in errno.
int Fail(int error)
{
    errno = error;
    return -1;
}

void CloseTriggers(std::vector<int> &triggers)
{
    for (const int fd : triggers) {
        if (fd >= 0) {
            close(fd);
        }
    }
    triggers.clear();
}

int Container(State &state, unsigned long request, unsigned long argument)
{
    switch (request) {
    case VFIO_GET_API_VERSION:
        return VFIO_API_VERSION;
    case VFIO_CHECK_EXTENSION:
        return argument == VFIO_TYPE1_IOMMU || argument == VFIO_TYPE1v2_IOMMU ? 1 : 0;
    case VFIO_SET_IOMMU:
        if (!state.groupSet) {
            return Fail(EINVAL);
        }
        // A forced failure leaves iommuSet false, so asking for the device descriptor afterwards
        // fails as well.
        if (state.setup.setIommuError != 0) {
            return Fail(state.setup.setIommuError);
        }
        state.iommuSet = true;
        return 0;
    default:
        return Fail(ENOTTY);
    }
}

int Group(State &state, unsigned long request, void *argument)
{
    switch (request) {
    case VFIO_GROUP_GET_STATUS: {
        auto *status = static_cast<vfio_group_status *>(argument);
        status->flags =
            VFIO_GROUP_FLAGS_VIABLE | (state.groupSet ? VFIO_GROUP_FLAGS_CONTAINER_SET : 0);
        return 0;
    }
    case VFIO_GROUP_SET_CONTAINER:
        // Set again only after the library closed the group.
        state.groupSet = true;
        return 0;
    case VFIO_GROUP_GET_DEVICE_FD:
        if (!state.iommuSet) {
            return Fail(EINVAL);
        }
        // The argument is the device's name as a C string, and the whole of it must match, domain
        // included, as in 0000:00:04.0.
        if (state.address != static_cast<const char *>(argument)) {
            return Fail(ENODEV);
        }
        // Each request opens the file anew. The new descriptor leads to the device path, which is
        // how Answer sends later calls on it to Device. If open fails, its -1 and errno are passed
        // on.
        return open(state.device.c_str(), O_RDWR | O_CLOEXEC);
    default:
        return Fail(ENOTTY);
    }
}

int RegionInfo(State &state, vfio_region_info *info)
{
    if (info->argsz < sizeof *info) {
        return Fail(EINVAL);
    }
    // Stays at size 0 for a valid index that the setup does not list: the call then succeeds and
    // describes an absent region, with no flags.
    VfioRegion region;
    if (info->index == VFIO_PCI_CONFIG_REGION_INDEX) {
        region.size = kConfigSize;
    } else if (const auto found = state.setup.bars.find(info->index);
               found != state.setup.bars.end()) {
        region = found->second;
    } else if (info->index >= VFIO_PCI_NUM_REGIONS) {
        return Fail(EINVAL);
    }
    info->offset = RegionOffset(info->index);
    info->size = region.size;
    info->flags = region.size == 0 ? 0 : VFIO_REGION_INFO_FLAG_READ | VFIO_REGION_INFO_FLAG_WRITE;
    info->cap_offset = 0;
    if (region.mappable) {
        info->flags |= VFIO_REGION_INFO_FLAG_MMAP;
    }
    if (!region.caps.isEmpty()) {
        // As the kernel does: too little room, and it says how much it needs.
        info->flags |= VFIO_REGION_INFO_FLAG_CAPS;
        // The fixed part is 32 bytes, so with a 16-byte chain 48 are needed. A caller with argsz
        // 32 gets success, argsz 48 and cap_offset 0, and must call again with a 48-byte buffer to
        // get the chain.
        const auto needed =
            static_cast<uint32_t>(sizeof *info + static_cast<std::size_t>(region.caps.size()));
        if (info->argsz < needed) {
            info->argsz = needed;
        } else {
            std::memcpy(reinterpret_cast<char *>(info) + sizeof *info, region.caps.constData(),
                        static_cast<std::size_t>(region.caps.size()));
            // Passed on unchecked, as are the chain's bytes, so that a test can hand the library a
            // broken chain, such as a first offset of 8, inside the fixed part.
            info->cap_offset = region.capOffset;
        }
    }
    return 0;
}

int SetIrqs(State &state, const vfio_irq_set *set)
{
    if (set->argsz < sizeof *set || set->index >= VFIO_PCI_NUM_IRQS) {
        return Fail(EINVAL);
    }
    // The flags hold two choices: what kind of data follows the header, and what to do with the
    // vectors.
    const uint32_t data = set->flags & VFIO_IRQ_SET_DATA_TYPE_MASK;
    const uint32_t action = set->flags & VFIO_IRQ_SET_ACTION_TYPE_MASK;
    const uint32_t available = state.setup.irqs[set->index];
    if (set->start + set->count > available &&
        !(set->count == 0 && data == VFIO_IRQ_SET_DATA_NONE)) {
        return Fail(EINVAL);
    }
    // The eventfds follow the 20-byte header as 32-bit numbers, so three vectors need an argsz of
    // at least 32. Without this check the loop below could read past the caller's buffer.
    if (data == VFIO_IRQ_SET_DATA_EVENTFD &&
        set->argsz < sizeof *set + set->count * sizeof(int32_t)) {
        return Fail(EINVAL);
    }
    // Recorded before the request can be refused or cut down, so a test sees each attempt: with 8
    // vectors asked and 3 given, the counts are 8 and then 3.
    state.calls.push_back({set->index, set->flags, set->count});
    std::vector<int> &triggers = state.triggers[set->index];
    // Unmasking exists for INTx alone and takes no data. It only lifts the mask: an interrupt that
    // Signal refused meanwhile is not delivered afterwards.
    if (action == VFIO_IRQ_SET_ACTION_UNMASK) {
        if (set->index != VFIO_PCI_INTX_IRQ_INDEX || data != VFIO_IRQ_SET_DATA_NONE) {
            return Fail(EINVAL);
        }
        state.intxMasked = false;
        ++state.unmasks;
        return 0;
    }
    if (action != VFIO_IRQ_SET_ACTION_TRIGGER) {
        return Fail(EINVAL);
    }
    // No vectors and no data is VFIO's way to disable the whole index.
    if (set->count == 0 && data == VFIO_IRQ_SET_DATA_NONE) {
        CloseTriggers(triggers);
        return 0;
    }
    if (data != VFIO_IRQ_SET_DATA_EVENTFD || set->start != 0) {
        return Fail(EINVAL);
    }
    // One of INTx, MSI and MSI-X at a time.
    const bool device = set->index <= VFIO_PCI_MSIX_IRQ_INDEX;
    // The error and request interrupts lie past MSI-X, so for them the loop does not run and they
    // can be set beside any of the three.
    for (uint32_t other = VFIO_PCI_INTX_IRQ_INDEX; device && other <= VFIO_PCI_MSIX_IRQ_INDEX;
         ++other) {
        if (other != set->index && !state.triggers[other].empty()) {
            return Fail(EINVAL);
        }
    }
    // The forced failure and the vector limit concern MSI and MSI-X only; INTx, error and request
    // interrupts can still be set.
    const bool message =
        set->index == VFIO_PCI_MSI_IRQ_INDEX || set->index == VFIO_PCI_MSIX_IRQ_INDEX;
    if (message && state.setup.enableError != 0) {
        return Fail(state.setup.enableError);
    }
    // A positive return enables nothing. With 3 to give, a request for 8 gets 3 and leaves the
    // index empty; the caller must ask again with 3, which passes because 3 is not above the
    // limit. An index already enabled is not limited again.
    if (message && triggers.empty() && state.setup.vectorsGiven &&
        set->count > *state.setup.vectorsGiven) {
        return static_cast<int>(*state.setup.vectorsGiven);
    }
    // Comes after the last refusal, so a refused call keeps the eventfds set earlier. An accepted
    // one replaces the whole set.
    CloseTriggers(triggers);
    const auto *fds = reinterpret_cast<const int32_t *>(set->data);
    // A negative entry keeps its place as -1, so that position n in the list is still vector n.
    for (uint32_t vector = 0; vector < set->count; ++vector) {
        triggers.push_back(fds[vector] < 0 ? -1 : fcntl(fds[vector], F_DUPFD_CLOEXEC, 0));
    }
    // INTx set anew starts unmasked, even if an interrupt had masked it before.
    if (set->index == VFIO_PCI_INTX_IRQ_INDEX) {
        state.intxMasked = false;
    }
    return 0;
}

int Device(State &state, unsigned long request, void *argument)
{
    switch (request) {
    case VFIO_DEVICE_GET_INFO: {
        auto *info = static_cast<vfio_device_info *>(argument);
        info->flags = VFIO_DEVICE_FLAGS_PCI | VFIO_DEVICE_FLAGS_RESET;
        info->num_regions = VFIO_PCI_NUM_REGIONS;
        info->num_irqs = VFIO_PCI_NUM_IRQS;
        return 0;
    }
    case VFIO_DEVICE_GET_REGION_INFO:
        return RegionInfo(state, static_cast<vfio_region_info *>(argument));
    case VFIO_DEVICE_GET_IRQ_INFO: {
        auto *info = static_cast<vfio_irq_info *>(argument);
        if (info->index >= VFIO_PCI_NUM_IRQS) {
            return Fail(EINVAL);
        }
        info->count = state.setup.irqs[info->index];
        // INTx is announced as masking itself at each interrupt, so the library has to unmask it
        // before Signal can deliver the next.
        info->flags =
            VFIO_IRQ_INFO_EVENTFD | (info->index == VFIO_PCI_INTX_IRQ_INDEX
                                         ? VFIO_IRQ_INFO_MASKABLE | VFIO_IRQ_INFO_AUTOMASKED
                                         : VFIO_IRQ_INFO_NORESIZE);
        return 0;
    }
    case VFIO_DEVICE_SET_IRQS:
        return SetIrqs(state, static_cast<const vfio_irq_set *>(argument));
    default:
        return Fail(ENOTTY);
    }
}

// The stand-in's answer, or nothing for a descriptor that is not its own.
std::optional<int> Answer(int fd, unsigned long request, void *argument)
{
    State &state = TheState();
    // Held until the answer is complete, so calls from several threads are served one at a time.
    // The mutex is not recursive: code that runs under it must not call ioctl, which would come
    // back here and lock up.
    const std::lock_guard lock(state.mutex);
    if (!state.active) {
        return std::nullopt;
    }
    // The path, not the number, identifies a descriptor, so duplicates and reopened files are
    // recognised without tracking open and close.
    const std::string path = keldrotest::DescriptorPath(fd);
    if (path == state.container) {
        // Container requests carry a plain number in the argument rather than a pointer, so it is
        // turned back into one.
        return Container(state, request,
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
    }
    if (path == state.group) {
        return Group(state, request, argument);
    }
    if (path == state.device) {
        return Device(state, request, argument);
    }
    return std::nullopt;
}

// Counts descriptors, not files: two descriptors open on the same path count as 2.
int CountOpen(const std::string &wanted)
{
    int count = 0;
    if (DIR *listing = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(listing)) {
            // Skips the "." and ".." entries, which atoi would turn into 0 and so count as
            // standard input.
            if (entry->d_name[0] != '.' &&
                keldrotest::DescriptorPath(std::atoi(entry->d_name)) == wanted) {
                ++count;
            }
        }
        closedir(listing);
    }
    return count;
}

// Creates missing parent folders and replaces what the file held; empty bytes give an empty file.
// A failure ends the test program, as no test could go on without the file.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
}

} // namespace

StandInVfio::StandInVfio(FakeSystem &system, const QString &address, const VfioSetup &setup)
{
    system.Bind(address, "vfio-pci");
    system.AddIommuGroup(address, setup.group);
    WriteFile(system.Path("dev/vfio/vfio"), {});
    WriteFile(system.Path("dev/vfio/" + QString::number(setup.group)), {});
    const QString device = system.Path("vfio-devices/" + address);
    WriteFile(device, {});
    // Config space as the sysfs stand-in has it: INTx masked, pin A.
    QByteArray config(static_cast<qsizetype>(kConfigSize), '\0');
    config[4] = 0x07;
    config[5] = 0x04;
    config[0x3D] = 0x01;
    QFile file(device);
    // Growing the file to nine strides fills it with zeros, so a register reads 0 until something
    // writes it. Config space is then written at its own region's offset.
    if (!file.open(QIODevice::ReadWrite) ||
        !file.resize(static_cast<qint64>(RegionOffset(VFIO_PCI_NUM_REGIONS))) ||
        !file.seek(static_cast<qint64>(RegionOffset(VFIO_PCI_CONFIG_REGION_INDEX))) ||
        file.write(config) != config.size()) {
        qFatal("cannot write %s", qPrintable(device));
    }
    // QFile buffers what it writes; closing puts config space in the file before the library can
    // open it.
    file.close();
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.setup = setup;
    state.address = address.toStdString();
    // Symbolic links are resolved, because Answer and CountOpen compare these paths with a
    // descriptor's path as exact text. The files must exist by now: canonicalFilePath gives an
    // empty string for a missing one.
    state.container = QFileInfo(system.Path("dev/vfio/vfio")).canonicalFilePath().toStdString();
    state.group = QFileInfo(system.Path("dev/vfio/" + QString::number(setup.group)))
                      .canonicalFilePath()
                      .toStdString();
    state.device = QFileInfo(device).canonicalFilePath().toStdString();
    state.groupSet = false;
    state.iommuSet = false;
    state.intxMasked = false;
    state.unmasks = 0;
    state.calls.clear();
    state.active = true;
}

// From here on, calls on files the library still holds go to the C library. The duplicates are
// closed so that they do not linger into the next test.
StandInVfio::~StandInVfio()
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.active = false;
    for (std::vector<int> &triggers : state.triggers) {
        CloseTriggers(triggers);
    }
}

bool StandInVfio::Signal(uint32_t index, uint32_t vector) const
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    const std::vector<int> &triggers = state.triggers.at(index);
    // With 3 vectors enabled, vector 2 is delivered and vector 3 is lost. An index beyond VFIO's
    // five makes at() above throw.
    if (vector >= triggers.size() || triggers[vector] < 0 ||
        (index == VFIO_PCI_INTX_IRQ_INDEX && state.intxMasked)) {
        return false;
    }
    state.intxMasked = index == VFIO_PCI_INTX_IRQ_INDEX;
    // An eventfd takes an 8-byte number and adds it to its counter, so two signals before the
    // library reads it show up as a count of 2.
    const uint64_t one = 1;
    return write(triggers[vector], &one, sizeof one) == sizeof one;
}

// Stays 0 after an answer that gave fewer vectors than asked, until the library repeats the
// request with the smaller count.
uint32_t StandInVfio::Enabled(uint32_t index) const
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    return static_cast<uint32_t>(state.triggers.at(index).size());
}

// Returns a copy made under the lock, so a test can go through it while the library's threads add
// further calls.
std::vector<IrqCall> StandInVfio::IrqCalls() const
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    return state.calls;
}

int StandInVfio::Unmasks() const
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    return state.unmasks;
}

// Opens the file separately, so the library's descriptors keep their positions. Offset 4 of config
// space is byte 0x7000004 of the file. Gives empty bytes if the file cannot be opened.
QByteArray StandInVfio::Read(uint32_t index, qint64 offset, qint64 size) const
{
    QFile file(QString::fromStdString(TheState().device));
    if (!file.open(QIODevice::ReadOnly) ||
        !file.seek(static_cast<qint64>(RegionOffset(index)) + offset)) {
        return {};
    }
    return file.read(size);
}

void StandInVfio::Write(uint32_t index, qint64 offset, const QByteArray &bytes) const
{
    // ReadWrite rather than WriteOnly, which would truncate the file and lose every region's
    // contents.
    QFile file(QString::fromStdString(TheState().device));
    if (!file.open(QIODevice::ReadWrite) ||
        !file.seek(static_cast<qint64>(RegionOffset(index)) + offset) ||
        file.write(bytes) != bytes.size()) {
        qFatal("cannot write the stand-in device");
    }
}

int StandInVfio::OpenContainers() const
{
    return CountOpen(TheState().container);
}

int StandInVfio::OpenDevices() const
{
    return CountOpen(TheState().device);
}

int StandInVfio::OpenEventfds()
{
    State &state = TheState();
    int held = 0;
    {
        const std::lock_guard lock(state.mutex);
        for (const std::vector<int> &triggers : state.triggers) {
            held +=
                static_cast<int>(std::ranges::count_if(triggers, [](int fd) { return fd >= 0; }));
        }
    }
    return CountOpen("anon_inode:[eventfd]") - held;
}

} // namespace keldrotest

extern "C" {

// Has default visibility so that the library's calls can resolve to it even when the program is
// built with hidden symbols.
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    // Tests whether there is an answer, not its value: 0 and -1 are answers too and are returned
    // as they are.
    if (const auto answer = keldrotest::Answer(fd, request, argument)) {
        return *answer;
    }
    using IoctlFunction = int (*)(int, unsigned long, ...);
    // Finds the definition that comes after this one in the search order; calling ioctl by name
    // would only come back here. Looked up once, at the first call that is passed on.
    static const auto next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, argument);
}

} // extern "C"
