/*
 * Turns device trouble into text and sends it to the journal, and for faults also to stderr and
 * the system log. Explain builds a message from a path and an error code, adding a hint for the
 * codes it knows; it reports nothing itself. Note and NoteOutOfRegion write to the journal alone.
 */
#include "Report.h"

#include "Bank.h"
#include "SysfsText.h"
#include "SystemRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <syslog.h>

namespace keldro {
namespace {

// "[integrity]" or "[confidentiality]" in the kernel's lockdown file.
bool KernelLockedDown()
{
    // The kernel puts brackets round the active mode, as in none [integrity] confidentiality, so
    // the bare words prove nothing. A file that cannot be read counts as not locked down.
    const std::string text =
        ReadFirstLine(SystemPath("/sys/kernel/security/lockdown")).value_or("");
    return text.find("[integrity]") != std::string::npos ||
           text.find("[confidentiality]") != std::string::npos;
}

} // namespace

void ReportFault(std::string_view device, const std::string &text)
{
    // Recorded before the repeat check, so the journal counts each fault even when nothing is
    // printed.
    Bank::Instance().journal().Record("DeviceFault", std::string(device) + ": " + text);
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> lastTold;
    {
        const std::lock_guard lock(mutex);
        auto [told, added] = lastTold.try_emplace(std::string(device), text);
        // Only the device's last text is kept: faults A, A, B, A print as A, B, A.
        if (!added && told->second == text) {
            return;
        }
        told->second = text;
    }
    std::fprintf(stderr, "libKELDRO: %.*s: %s\n", static_cast<int>(device.size()), device.data(),
                 text.c_str());
    syslog(LOG_ERR, "libKELDRO: %.*s: %s", static_cast<int>(device.size()), device.data(),
           text.c_str());
}

void Note(std::string_view what, std::string text)
{
    Bank::Instance().journal().Record(what, std::move(text));
}

void NoteOutOfRegion(std::string_view device, const std::string &region, uint32_t offset,
                     unsigned bytes, bool write)
{
    char text[160];
    // Text longer than 159 characters is cut off to fit the buffer.
    std::snprintf(text, sizeof text, "%.*s: %s of %u bytes at 0x%X is outside %s",
                  static_cast<int>(device.size()), device.data(), write ? "write" : "read", bytes,
                  static_cast<unsigned>(offset), region.c_str());
    Note("OutOfRegion", text);
}

std::string Explain(const std::string &path, int error)
{
    // Uses the code passed in, since errno may change while the lockdown file is read.
    std::string text = path + ": " + std::strerror(error);
    switch (error) {
    case EPERM:
    case EACCES:
        if (KernelLockedDown()) {
            return text + " (the kernel is in lockdown, as with Secure Boot: it refuses "
                          "user-space access to PCI resource and config files even for root; "
                          "see docs/real-cards.md)";
        }
        return text + " (give your user access with the packaged udev rule and the keldro "
                      "group, or run as root; see docs/real-cards.md)";
    case ENOENT:
        return text + " (is the device present, and bound to its driver? see "
                      "docs/real-cards.md for binding)";
    case ENODEV:
    case ENXIO:
        return text + " (the device is gone or its driver was unbound)";
    default:
        return text;
    }
}

} // namespace keldro
