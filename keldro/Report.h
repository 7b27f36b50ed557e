// How a real device's trouble reaches the user: the journal, stderr and
// the system log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keldro {

// Records "DeviceFault" with the text in the journal every time, and tells
// stderr and the system log when the text differs from the last one told
// about the same device, so a failing register poll does not flood them.
void ReportFault(std::string_view device, const std::string &text);

// A journal record only: out-of-region accesses and similar notes that a
// program may make by the thousand.
void Note(std::string_view what, std::string text);

// The journal note for an access that reaches no register: "DEVICE: read of
// 4 bytes at 0x10 is outside REGION".
void NoteOutOfRegion(std::string_view device, const std::string &region, uint32_t offset,
                     unsigned bytes, bool write);

// Why opening or using a device file failed and what to do about it, from
// errno: permissions, a device gone, a driver not bound, kernel lockdown.
std::string Explain(const std::string &path, int error);

} // namespace keldro
