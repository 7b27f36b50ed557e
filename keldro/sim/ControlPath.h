// Where the control sockets live, shared by the library (which serves one)
// and keldro-sim (which looks for them). Plain POSIX, no library state.
#pragma once

#include <string>
#include <sys/types.h>

namespace keldro::sim::control {

// Longest request line, line feed included.
inline constexpr std::size_t kMaxRequestBytes = 512;
inline constexpr int kProtocolVersion = 1;

// This user's socket directory: $XDG_RUNTIME_DIR/keldro-sim when that is an
// absolute path, else $TMPDIR/keldro-sim-<uid> (TMPDIR defaults to /tmp).
std::string SocketDirectory();

// The socket of the process with this id: "<directory>/<pid>.sock".
std::string SocketPath(const std::string &directory, pid_t pid);

// The process id a socket file name stands for; -1 for any other name.
pid_t PidOfSocketName(const std::string &name);

// Creates the directory (mode 0700) if it is missing. False, with the
// reason, when it cannot be made or is not private to this user.
bool MakePrivateDirectory(const std::string &directory, std::string &error);

// True when the directory is a real directory (not a link), owned by this
// user and closed to everyone else; otherwise false with the reason.
bool IsPrivateDirectory(const std::string &directory, std::string &error);

} // namespace keldro::sim::control
