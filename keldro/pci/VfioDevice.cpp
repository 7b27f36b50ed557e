/*
 * Reaches a PCI device through the kernel's VFIO interface. VfioPath::Open goes from the group to
 * the device descriptor, then to config space, the choice of interrupt mode and the kernel's
 * request to give the device back. A path is returned only once that request is being watched.
 * OpenBar and OpenInterrupts build on what Open settled: the first turns VFIO's region information
 * into a PciRegion, the second ties eventfds to interrupt vectors and hands them to a source that
 * counts their signals. Regions and interrupt sources share the device descriptor with the path,
 * so it stays open while one of them still needs it.
 */
#include "VfioDevice.h"

#include "PciDevice.h"
#include "VfioRequests.h"
#include "keldro/Report.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/vfio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keldro::pci {
namespace {

// Eventfds are descriptors: a card with 2048 MSI-X vectors would take
// most of a process's. Its vectors past these stay off.
constexpr uint32_t kMaxVectors = 64;

// The callers here pass only Msix, Msi or Intx, so the default stands for INTx. Auto and None must
// be settled before this is asked, since they would come out as INTx too.
uint32_t IrqIndex(InterruptMode mode)
{
    switch (mode) {
    case InterruptMode::Msi:
        return VFIO_PCI_MSI_IRQ_INDEX;
    case InterruptMode::Msix:
        return VFIO_PCI_MSIX_IRQ_INDEX;
    default:
        return VFIO_PCI_INTX_IRQ_INDEX;
    }
}

// The name used in messages to people; InterruptModeName gives the value quoted from the settings
// instead.
const char *ModeText(InterruptMode mode)
{
    switch (mode) {
    case InterruptMode::Msi:
        return "MSI";
    case InterruptMode::Msix:
        return "MSI-X";
    default:
        return "INTx";
    }
}

// VFIO_DEVICE_SET_IRQS on vectors 0 to count - 1, with one eventfd for
// each, or with none (fds empty). 0: done; -1: failed, errno set; a
// positive count: MSI or MSI-X asked for more vectors than the kernel can
// give, and that is how many it can (errno untouched).
int SetIrqs(int device, uint32_t index, uint32_t flags, uint32_t count,
            const std::vector<int32_t> &fds = {})
{
    // The fixed part is five 32-bit fields, 20 bytes, and each eventfd adds 4. Two eventfds make
    // 28 bytes, rounded up to four 64-bit words; using such words as storage keeps the structure
    // aligned.
    const std::size_t size = sizeof(vfio_irq_set) + fds.size() * sizeof(int32_t);
    const auto storage =
        std::make_unique<uint64_t[]>((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto *set = reinterpret_cast<vfio_irq_set *>(storage.get());
    set->argsz = static_cast<uint32_t>(size);
    set->flags = flags;
    set->index = index;
    set->start = 0;
    set->count = count;
    // With VFIO_IRQ_SET_DATA_EVENTFD the kernel reads count descriptors from data, so a caller
    // that sets that flag must pass exactly count of them.
    if (!fds.empty()) {
        std::memcpy(set->data, fds.data(), fds.size() * sizeof(int32_t));
    }
    return ioctl(device, VFIO_DEVICE_SET_IRQS, set);
}

// A failed query counts as no vectors. An interrupt index that this kernel does not know is thus
// treated like one the card lacks, and the callers need only the one test for 0.
uint32_t IrqCount(int device, uint32_t index)
{
    vfio_irq_info info{};
    info.argsz = sizeof info;
    info.index = index;
    return ioctl(device, VFIO_DEVICE_GET_IRQ_INFO, &info) == 0 ? info.count : 0;
}

// A region's place in the device's descriptor, and the parts of it that may
// be mapped: all of it, the areas of a sparse-mmap capability, or none.
struct RegionInfo
{
    uint64_t offset = 0;
    uint64_t size = 0;
    std::vector<PciRegion::Window> mappable;
};

// Gives nothing, with error set, when the ioctl fails or its answer does not hold together. An
// empty mappable list is no failure: the region is then reached by pread and pwrite alone.
std::optional<RegionInfo> GetRegionInfo(int device, uint32_t index, std::string &error)
{
    // Capabilities follow the fixed part: the kernel says how large the
    // whole is when asked with too little room.
    std::vector<uint64_t> storage((sizeof(vfio_region_info) + 7) / 8);
    // The first pass has room for the fixed 32 bytes only. If the kernel answers that it needs 80,
    // storage grows to ten words and the second pass gets the capabilities as well. The pointer is
    // taken anew in each pass because the resize may move the storage.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto *info = reinterpret_cast<vfio_region_info *>(storage.data());
        info->argsz = static_cast<uint32_t>(storage.size() * sizeof(uint64_t));
        info->index = index;
        if (ioctl(device, VFIO_DEVICE_GET_REGION_INFO, info) != 0) {
            error = Explain("VFIO_DEVICE_GET_REGION_INFO", errno);
            return std::nullopt;
        }
        if (info->argsz > storage.size() * sizeof(uint64_t)) {
            storage.resize((info->argsz + 7) / 8);
            continue;
        }
        RegionInfo region{info->offset, info->size, {}};
        if ((info->flags & VFIO_REGION_INFO_FLAG_MMAP) == 0) {
            return region;
        }
        const auto *bytes = reinterpret_cast<const uint8_t *>(storage.data());
        // The kernel's chain is walked inside what it filled in, each step
        // forward: one that loops would hang the library with the bank's
        // lock held.
        const std::size_t end = info->argsz;
        // Offset 0 means no capability, here and in each header's next field. The walk is then
        // skipped or ends, and the whole region counts as mappable.
        std::size_t at = (info->flags & VFIO_REGION_INFO_FLAG_CAPS) != 0 ? info->cap_offset : 0;
        // One less than the fixed size, so that a first capability right behind it, at offset 32,
        // passes the "at <= after" test with after at 31.
        std::size_t after = sizeof(vfio_region_info) - 1; // the first follows the fixed part
        while (at != 0) {
            // The order of the tests matters: at > end is ruled out before end - at is computed,
            // which would otherwise wrap to a huge unsigned value. A header takes 8 bytes, so with
            // end at 80 an offset of 72 is accepted and 76 is refused.
            if (at <= after || at > end || end - at < sizeof(vfio_info_cap_header)) {
                error = "VFIO_DEVICE_GET_REGION_INFO: the capability chain of region " +
                        std::to_string(index) + " leads to offset " + std::to_string(at) +
                        (at <= after ? ", not past the one before"
                                     : ", outside the " + std::to_string(end) +
                                           " bytes of the information") +
                        "; the library does not use the region";
                return std::nullopt;
            }
            vfio_info_cap_header header{};
            // Copied out instead of read through a cast pointer, because nothing here checks that
            // the offset is aligned.
            std::memcpy(&header, bytes + at, sizeof header);
            if (header.id == VFIO_REGION_INFO_CAP_SPARSE_MMAP) {
                // Read field by field: the capability ends in a flexible array.
                const std::size_t areas = at + offsetof(vfio_region_info_cap_sparse_mmap, areas);
                uint32_t count = 0;
                if (areas <= end) {
                    std::memcpy(&count,
                                bytes + at + offsetof(vfio_region_info_cap_sparse_mmap, nr_areas),
                                sizeof count);
                }
                // Dividing the room left avoids a product of count and area size that could
                // overflow. With the capability at 32 the areas start at 48; if end is 80, the 32
                // bytes left hold two areas of 16 bytes, and a count of 3 is refused.
                if (areas > end || count > (end - areas) / sizeof(vfio_region_sparse_mmap_area)) {
                    error = "VFIO_DEVICE_GET_REGION_INFO: the sparse mmap capability of region " +
                            std::to_string(index) + " lists more areas than its " +
                            std::to_string(end) +
                            " bytes of information hold; the library does not use the region";
                    return std::nullopt;
                }
                for (uint32_t n = 0; n < count; ++n) {
                    vfio_region_sparse_mmap_area window{};
                    std::memcpy(&window, bytes + areas + n * sizeof window, sizeof window);
                    region.mappable.push_back({window.offset, window.size});
                }
                // The first sparse-mmap capability settles the matter and later ones are not
                // looked at. If it lists no areas, nothing is mapped.
                return region;
            }
            // The next offset has to lie beyond this one, so the walk must end: each step moves
            // forward and end bounds it.
            after = at;
            at = header.next;
        }
        // The region may be mapped and no capability narrows that, so one window covers all of it.
        region.mappable.push_back({0, region.size});
        return region;
    }
    error = "VFIO_DEVICE_GET_REGION_INFO: the region's information keeps growing";
    return std::nullopt;
}

// The eventfds of the vectors enabled: each read gives the interrupts the
// kernel counted on that vector since the last read.
class VfioVectors : public InterruptSource
{
public:
    // The numbers are taken from the member, since the parameter has been moved from by then. They
    // stay valid because vectors_ keeps its eventfds unchanged for the object's whole life.
    VfioVectors(std::shared_ptr<const Descriptor> device, uint32_t index,
                std::vector<Descriptor> vectors)
        : device_(std::move(device)), index_(index), vectors_(std::move(vectors))
    {
        for (const Descriptor &vector : vectors_) {
            descriptors_.push_back(vector.get());
        }
    }
    // The interrupts are disabled before their eventfds close.
    ~VfioVectors() override
    {
        // A trigger call with no data and a count of 0 turns off every vector of the index. It
        // runs in the destructor's body, while the members, and so the device descriptor and the
        // eventfds, are still open.
        SetIrqs(device_->get(), index_, VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER, 0);
    }
    VfioVectors(const VfioVectors &) = delete;
    VfioVectors &operator=(const VfioVectors &) = delete;

    const std::vector<int> &Descriptors() const override { return descriptors_; }

    // polled must hold the results for Descriptors() in the same order, since the position in one
    // picks the descriptor in the other. Vectors that counted 2, 0 and 1 give 3; when none is
    // readable the answer is 0, which is no error.
    std::optional<uint64_t> Take(std::span<const pollfd> polled, std::string &error) override
    {
        // Any vector's interrupt is one of the card's.
        uint64_t fresh = 0;
        for (std::size_t index = 0; index < polled.size(); ++index) {
            if ((polled[index].revents & (POLLERR | POLLNVAL)) != 0) {
                error = "an interrupt eventfd failed";
                return std::nullopt;
            }
            uint64_t count = 0;
            // Reading an eventfd returns its count and sets it back to 0, so no interrupt is
            // counted twice. The descriptors do not block, and a read that yields nothing adds
            // nothing.
            if ((polled[index].revents & POLLIN) != 0 &&
                ::read(descriptors_[index], &count, sizeof count) == sizeof count) {
                fresh += count;
            }
        }
        return fresh;
    }

private:
    // Shared, so that the device is still open for the disabling call even if the path that made
    // this source has gone.
    std::shared_ptr<const Descriptor> device_;
    uint32_t index_;
    std::vector<Descriptor> vectors_;
    std::vector<int> descriptors_;
};

} // namespace

std::unique_ptr<VfioPath> VfioPath::Open(const std::string &name, const std::string &folder,
                                         InterruptMode wanted, std::function<void()> asked,
                                         std::string &error)
{
    auto group = VfioGroup::Open(folder, error);
    if (group == nullptr) {
        return nullptr;
    }
    // Wrapped at once, so that each return below closes it if nothing else holds it by then.
    auto device = std::make_shared<const Descriptor>(
        ioctl(group->fd(), VFIO_GROUP_GET_DEVICE_FD, name.c_str()));
    if (!device->valid()) {
        error = "cannot open the device in the VFIO group " + std::to_string(group->number()) +
                ": " + Explain("VFIO_GROUP_GET_DEVICE_FD", errno);
        return nullptr;
    }
    // An index exists only if the count is greater than it. Config space is region 7 and MSI-X is
    // interrupt index 2, so at least 8 regions and 3 interrupt indexes are needed for the queries
    // that follow.
    vfio_device_info info{};
    info.argsz = sizeof info;
    if (ioctl(device->get(), VFIO_DEVICE_GET_INFO, &info) != 0 ||
        (info.flags & VFIO_DEVICE_FLAGS_PCI) == 0 ||
        info.num_regions <= VFIO_PCI_CONFIG_REGION_INDEX ||
        info.num_irqs <= VFIO_PCI_MSIX_IRQ_INDEX) {
        error = "VFIO does not describe the device as a PCI device";
        return nullptr;
    }
    std::unique_ptr<VfioPath> path(new VfioPath(name, std::move(group), device));
    // Config space is opened as io with no windows: any alignment is accepted and each access goes
    // through the file.
    const auto config = GetRegionInfo(device->get(), VFIO_PCI_CONFIG_REGION_INDEX, error);
    path->config_ = config
                        ? PciRegion::InFile("the config space of the VFIO device " + name, device,
                                            config->offset, config->size, true, {}, error)
                        : nullptr;
    if (path->config_ == nullptr) {
        return nullptr;
    }

    // Under Auto the best the card offers: MSI-X, MSI, INTx, in that order.
    const std::array<InterruptMode, 3> modes{InterruptMode::Msix, InterruptMode::Msi,
                                             InterruptMode::Intx};
    path->interrupts_ = wanted;
    // With a fixed mode the others are passed over, and its own count is taken even if it is 0,
    // which is refused below. Under Auto the first mode with vectors wins: with MSI-X 0, MSI 4 and
    // INTx 1 it settles on MSI with 4. If none has any, interrupts_ is still Auto after the loop.
    for (const InterruptMode mode : modes) {
        const uint32_t count = IrqCount(device->get(), IrqIndex(mode));
        if (wanted == InterruptMode::Auto && count > 0) {
            path->interrupts_ = mode;
        }
        if (path->interrupts_ == mode) {
            path->vectors_ = count;
            break;
        }
    }
    if (wanted == InterruptMode::Auto && path->vectors_ == 0) {
        path->interrupts_ = InterruptMode::None;
        Note("DeviceNote", name + ": the card has no interrupt (VFIO reports no MSI-X, MSI or "
                                  "INTx vector): a wait blocks until AbortRequest");
    } else if (path->interrupts_ != InterruptMode::None && path->vectors_ == 0) {
        error = std::string("interrupts = \"") + InterruptModeName(wanted) +
                "\", but the card has no " + ModeText(wanted) +
                " (VFIO reports no vector): give it interrupts = \"auto\" or \"none\"";
        return nullptr;
    } else if (path->vectors_ > kMaxVectors) {
        Note("DeviceNote", name + ": the card has " + std::to_string(path->vectors_) + " " +
                               ModeText(path->interrupts_) + " vectors; the first " +
                               std::to_string(kMaxVectors) + " are served");
        path->vectors_ = kMaxVectors;
    }

    // Unanswered, the kernel's request would leave an unbind waiting for
    // ever.
    if (IrqCount(device->get(), VFIO_PCI_REQ_IRQ_INDEX) == 0) {
        error = "this vfio-pci cannot ask for the device back, so an unbind would wait until "
                "the program ends; the library does not use it";
        return nullptr;
    }
    path->request_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    const int32_t request = path->request_.get();
    // The eventfd must be registered before it is watched, and both steps come last, so an Open
    // that fails earlier leaves no watch behind.
    if (request < 0 ||
        SetIrqs(device->get(), VFIO_PCI_REQ_IRQ_INDEX,
                VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER, 1, {request}) != 0) {
        error = "cannot take vfio-pci's request for the device: " +
                Explain(request < 0 ? "eventfd" : "VFIO_DEVICE_SET_IRQS", errno);
        return nullptr;
    }
    path->requestToken_ = WatchRequests(request, std::move(asked));
    return path;
}

VfioPath::~VfioPath()
{
    // Done before the members are destroyed: request_ still owns the eventfd whose bare number was
    // given to the watch, and that number could be reused once closed.
    if (requestToken_ != 0) {
        StopWatchingRequests(requestToken_);
    }
}

std::unique_ptr<PciRegion> VfioPath::OpenBar(int bar, const BarInfo &info, std::string &error)
{
    // VFIO numbers BARs 0 to 5 as regions 0 to 5, so the BAR's number serves as the index. The
    // size used is the one VFIO reports, not info.size.
    const auto region = GetRegionInfo(device_->get(), static_cast<uint32_t>(bar), error);
    if (!region) {
        error = "cannot reach BAR " + std::to_string(bar) + " through VFIO: " + error;
        return nullptr;
    }
    // An I/O BAR cannot be mapped whatever VFIO says.
    return PciRegion::InFile("BAR " + std::to_string(bar) + " of the VFIO device " + name_, device_,
                             region->offset, region->size, info.io,
                             info.io ? std::vector<PciRegion::Window>{} : region->mappable, error);
}

std::unique_ptr<InterruptSource> VfioPath::OpenInterrupts(std::string &error)
{
    if (interrupts_ == InterruptMode::None) {
        return std::make_unique<NoInterruptSource>();
    }
    // MSI and MSI-X are memory writes made by the card itself, which it can send only with Bus
    // Master on; INTx needs none of this. The lock keeps the read and the write of the command
    // register together, so that another holder's change is not lost between them.
    if (interrupts_ != InterruptMode::Intx) {
        const std::lock_guard lock(configMutex_);
        uint32_t command = 0;
        if (!config_->Read(kCommandRegister, 2, command, error) ||
            ((command & kBusMaster) == 0 &&
             !config_->Write(kCommandRegister, 2, command | kBusMaster, error))) {
            error = "cannot turn Bus Master on for " + std::string(ModeText(interrupts_)) + ": " +
                    error;
            return nullptr;
        }
    }
    // Two lists kept in step: vectors owns the eventfds and closes them on an early return, while
    // fds holds the same numbers in the form the ioctl takes.
    std::vector<Descriptor> vectors;
    std::vector<int32_t> fds;
    for (uint32_t vector = 0; vector < vectors_; ++vector) {
        vectors.emplace_back(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        fds.push_back(vectors.back().get());
        if (fds.back() < 0) {
            error = "cannot create an eventfd for an interrupt: " + Explain("eventfd", errno);
            return nullptr;
        }
    }
    const uint32_t index = IrqIndex(interrupts_);
    const uint32_t trigger = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER;
    uint32_t asked = vectors_;
    int answer = SetIrqs(device_->get(), index, trigger, asked, fds);
    // Short of vectors, the kernel says how many it can give: those are
    // taken. Several MSI vectors also need interrupt remapping on x86.
    // Under MSI the card is then told to use no more, so none of its
    // interrupts is lost; an MSI-X entry past them stays masked.
    for (int retry = 0; retry < 2 && answer != 0; ++retry) {
        // A positive answer is the next count to try; a plain failure is retried only for MSI,
        // with a single vector. Asking for 32 MSI vectors and hearing 8 leads to 8, and if that
        // fails outright, to 1. INTx or MSI-X failing with -1 gives 0 and ends the loop.
        const uint32_t offered = answer > 0
                                     ? static_cast<uint32_t>(answer)
                                     : (interrupts_ == InterruptMode::Msi && asked > 1 ? 1 : 0);
        // Only a smaller count is worth another try; repeating the same one would ask the same
        // question again.
        if (offered == 0 || offered >= asked) {
            break;
        }
        // Both lists shrink with the count, so the kernel is never handed more descriptors than it
        // is told of and the source does not poll eventfds that no vector signals.
        asked = offered;
        vectors.resize(asked);
        fds.resize(asked);
        answer = SetIrqs(device_->get(), index, trigger, asked, fds);
    }
    if (answer != 0) {
        error = std::string("cannot enable ") + ModeText(interrupts_) + " through VFIO: " +
                (answer > 0 ? "VFIO_DEVICE_SET_IRQS answers that the kernel can give " +
                                  std::to_string(answer) + " of the " + std::to_string(asked) +
                                  " vectors asked"
                            : Explain("VFIO_DEVICE_SET_IRQS", errno));
        return nullptr;
    }
    // The request succeeded with fewer vectors than planned, which is reported but is no error.
    // With 4 of 8 under MSI-X the text names vectors 0 to 3 as served and entries 4 to 7 as
    // masked.
    if (asked < vectors_) {
        const std::string served =
            asked == 1 ? "vector 0 is served"
                       : "vectors 0 to " + std::to_string(asked - 1) + " are served";
        const std::string rest =
            interrupts_ == InterruptMode::Msi
                ? ", and the card is told to send every interrupt there"
            : vectors_ - asked == 1
                ? "; the card's entry " + std::to_string(asked) +
                      " stays masked, so an interrupt it signals on it is not heard"
                : "; the card's entries " + std::to_string(asked) + " to " +
                      std::to_string(vectors_ - 1) +
                      " stay masked, so an interrupt it signals on them is not heard";
        const std::string text = "the kernel gives " + std::to_string(asked) + " of the " +
                                 std::to_string(vectors_) + " " + ModeText(interrupts_) +
                                 " vectors asked: " + served + rest;
        Note("DeviceNote", name_ + ": " + text);
        std::fprintf(stderr, "libKELDRO: %s: %s\n", name_.c_str(), text.c_str());
    }
    // From here the source owns the eventfds, and destroying it disables the interrupts enabled
    // above.
    return std::make_unique<VfioVectors>(device_, index, std::move(vectors));
}

bool VfioPath::Unmask(std::string &error)
{
    // VFIO masks INTx each time it fires, so it has to be unmasked before the next one can arrive.
    // The other modes have nothing to unmask and succeed without a call to the kernel.
    if (interrupts_ != InterruptMode::Intx ||
        SetIrqs(device_->get(), VFIO_PCI_INTX_IRQ_INDEX,
                VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK, 1) == 0) {
        return true;
    }
    error = "cannot unmask INTx through VFIO: " + Explain("VFIO_DEVICE_SET_IRQS", errno);
    return false;
}

} // namespace keldro::pci
