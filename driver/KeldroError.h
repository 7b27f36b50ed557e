// Why a KELDRO wait call failed: the calling thread's last-error code.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#endif

namespace keldro {

#if defined(_WIN32)
inline constexpr uint32_t ErrorAborted = 995; // ERROR_OPERATION_ABORTED
inline constexpr uint32_t ErrorBusy = 1;
#else
inline constexpr uint32_t ErrorAborted = ECANCELED;
inline constexpr uint32_t ErrorBusy = EBUSY;
#endif

// Read it at once after the failed call: any other call may overwrite it.
inline uint32_t LastError()
{
#if defined(_WIN32)
    return GetLastError();
#else
    return static_cast<uint32_t>(errno);
#endif
}

} // namespace keldro
