// The control socket through which keldro-sim drives a running program's
// simulated cards. See keldro/sim/README.md for the protocol.
#pragma once

namespace keldro::sim::control {

// Opens this process's socket and serves it from a thread of its own, once
// per process; later calls do nothing. enabled is the bank file's setting;
// KELDRO_SIM_SOCKET=0 in the environment also keeps it closed. A socket
// that cannot be opened is told on stderr and the library goes on without.
//
// Never blocks: the caller may hold no lock or any lock of the library
// except the bank's (the thread takes that one while serving a request).
void StartControlSocket(bool enabled);

} // namespace keldro::sim::control
