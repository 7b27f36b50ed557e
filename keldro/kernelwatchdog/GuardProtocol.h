// What libKELDRO.so and its watchdog guard (keldro-watchdog-guard) say to
// each other over the socket the guard gets as descriptor 3: one byte a
// message, the watchdog's descriptor riding on the hand-over, the device's
// path following the byte that names it.
#pragma once

#include <cstddef>

namespace keldro::kernelwatchdog::guard {

// The guard's file name, found in the folder of libKELDRO.so itself.
inline constexpr const char *kFileName = "keldro-watchdog-guard";
// The descriptor the guard is started with: its end of the socket.
inline constexpr int kSocket = 3;
// The longest device path a kOpening message carries (PATH_MAX less its NUL).
inline constexpr std::size_t kMaxPath = 4095;

// Guard to library.
inline constexpr char kReady = 'R';   // started, in a session of its own
inline constexpr char kHolding = 'H'; // holds its copy of the watchdog
inline constexpr char kClosed = 'C';  // closed its copy, and ends
// Library to guard.
inline constexpr char kOpening = 'O'; // then the device's path: the open that starts it comes next
inline constexpr char kHold = 'W';    // with the watchdog's descriptor
inline constexpr char kStopped = 'S'; // the program stopped it: close, no magic

} // namespace keldro::kernelwatchdog::guard
