#include "ControlSocket.h"

#include "Control.h"
#include "ControlCommands.h"
#include "ControlPath.h"
#include "keldro/AltStack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace keldro::sim::control {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxClients = 16;
// A client has this long to send its request, and again for each part of
// the answer it takes; then it is dropped, so none can hold the thread.
constexpr auto kClientPatience = std::chrono::seconds(5);
constexpr auto kLongestSleep = std::chrono::seconds(1);
// After running out of file descriptors, before accepting again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void Warn(const std::string &message)
{
    std::fprintf(stderr, "libKELDRO: %s\n", message.c_str());
}

std::string SystemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool SwitchedOffByEnvironment()
{
    const char *value = std::getenv("KELDRO_SIM_SOCKET");
    if (value == nullptr) {
        return false;
    }
    const std::string setting = value;
    return setting == "0" || setting == "off" || setting == "no" || setting == "false";
}

struct Client
{
    int fd = -1;
    std::string request;
    std::string answer;
    std::size_t sent = 0;
    bool answering = false;
    Clock::time_point deadline;
};

// Serves one listening socket on one thread. The thread is detached and the
// server never destroyed: the process may exit while it runs, and nothing
// it uses may go away under it.
class Server
{
public:
    Server(int listener, std::string path) : listener_(listener), path_(std::move(path)) {}

    void Serve() noexcept;

    // At exit: waits for a request being carried out, lets no other start,
    // and removes the socket file. The thread stays in poll until the
    // process ends.
    void Close() noexcept;

private:
    void Loop();
    void Accept(Clock::time_point now);
    void Receive(Client &client, Clock::time_point now);
    void Send(Client &client, Clock::time_point now);
    void Carry(Client &client, std::string_view request, Clock::time_point now);
    void Reply(Client &client, std::string answer, Clock::time_point now);
    void StopDueRates(Clock::time_point now);
    Clock::time_point NextWake(Clock::time_point now) const;

    const int listener_;
    const std::string path_;
    const pid_t pid_ = getpid();
    std::mutex serving_;
    std::vector<Client> clients_;
    std::vector<std::pair<int32_t, Clock::time_point>> stops_; // card, when
    Clock::time_point acceptPause_{};
    std::atomic<bool> closed_ = false;
};

void Server::Serve() noexcept
{
    const AltStack altStack; // the watchdogs' magic close runs here too
    try {
        Loop();
    } catch (const std::exception &fault) {
        Warn(std::string("control socket closed: ") + fault.what());
    } catch (...) {
        Warn("control socket closed after an unknown fault");
    }
    // Only reached when serving failed: the library carries on without.
    for (const Client &client : clients_) {
        ::close(client.fd);
    }
    Close();
}

void Server::Close() noexcept
{
    // A child forked from the program has no server thread, may have a copy
    // of the lock taken, and must not remove its parent's socket.
    if (getpid() != pid_ || closed_.exchange(true)) {
        return;
    }
    serving_.lock(); // for good: no request runs once the process is ending
    ::unlink(path_.c_str());
}

void Server::Loop()
{
    std::vector<pollfd> polled;
    for (;;) {
        Clock::time_point now = Clock::now();
        polled.clear();
        const bool accepting = clients_.size() < kMaxClients && now >= acceptPause_;
        polled.push_back({accepting ? listener_ : -1, POLLIN, 0});
        for (const Client &client : clients_) {
            polled.push_back(
                {client.fd, static_cast<short>(client.answering ? POLLOUT : POLLIN), 0});
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(NextWake(now) - now);
        const int timeout =
            static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            throw std::runtime_error(SystemError("poll"));
        }
        now = Clock::now();
        for (std::size_t index = 0; index < clients_.size(); ++index) {
            Client &client = clients_[index];
            if (polled[index + 1].revents != 0) {
                client.answering ? Send(client, now) : Receive(client, now);
            } else if (now >= client.deadline) {
                ::close(client.fd);
                client.fd = -1;
            }
        }
        std::erase_if(clients_, [](const Client &client) { return client.fd < 0; });
        if (polled[0].revents != 0) {
            Accept(now);
        }
        StopDueRates(now);
    }
}

Clock::time_point Server::NextWake(Clock::time_point now) const
{
    Clock::time_point wake = now + kLongestSleep;
    for (const Client &client : clients_) {
        wake = std::min(wake, client.deadline);
    }
    for (const auto &[card, when] : stops_) {
        wake = std::min(wake, when);
    }
    if (acceptPause_ > now) {
        wake = std::min(wake, acceptPause_);
    }
    return wake;
}

void Server::Accept(Clock::time_point now)
{
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptPause_ = now + kAcceptPause;
        }
        return; // the client went away, or will be accepted on a later turn
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
        // The directory should have kept them out; say no and let go at once.
        const std::string refusal = ErrorAnswer("permission denied: not this program's user");
        [[maybe_unused]] const auto ignored =
            ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    clients_.push_back(Client{fd, {}, {}, 0, false, now + kClientPatience});
}

void Server::Receive(Client &client, Clock::time_point now)
{
    char buffer[kMaxRequestBytes];
    const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ::close(client.fd);
            client.fd = -1;
        }
        return;
    }
    if (got == 0) {
        if (client.request.empty()) {
            ::close(client.fd); // connected and left: a liveness probe
            client.fd = -1;
        } else {
            Reply(client, ErrorAnswer("the request ended without a line feed"), now);
        }
        return;
    }
    client.request.append(buffer, static_cast<std::size_t>(got));
    const auto end = client.request.find('\n');
    if (end != std::string::npos && end < kMaxRequestBytes) {
        Carry(client, std::string_view(client.request).substr(0, end), now);
    } else if (client.request.size() >= kMaxRequestBytes) {
        Reply(client,
              ErrorAnswer("request longer than " + std::to_string(kMaxRequestBytes - 1) + " bytes"),
              now);
    }
}

// Runs the request holding no lock but those its own steps take.
void Server::Carry(Client &client, std::string_view request, Clock::time_point now)
{
    Answer answer;
    {
        const std::lock_guard serving(serving_);
        answer = Execute(request);
    }
    if (answer.rate) {
        // A new rate replaces the stop set with an earlier one.
        const int32_t card = answer.rate->card;
        std::erase_if(stops_, [card](const auto &stop) { return stop.first == card; });
        if (answer.rate->stopAt) {
            stops_.emplace_back(card, *answer.rate->stopAt);
        }
    }
    Reply(client, std::move(answer.text), now);
}

void Server::Reply(Client &client, std::string answer, Clock::time_point now)
{
    client.answer = std::move(answer);
    client.answering = true;
    client.deadline = now + kClientPatience;
}

void Server::Send(Client &client, Clock::time_point now)
{
    const ssize_t sent = ::send(client.fd, client.answer.data() + client.sent,
                                client.answer.size() - client.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ::close(client.fd);
            client.fd = -1;
        }
        return;
    }
    client.sent += static_cast<std::size_t>(sent);
    client.deadline = now + kClientPatience;
    if (client.sent == client.answer.size()) {
        // Closing over unread bytes would reset the connection and could
        // cost the client the answer: take what an oversized request left.
        // Bounded, so a client that never stops sending cannot hold us.
        char rest[4096];
        for (int turn = 0; turn < 64 && ::recv(client.fd, rest, sizeof rest, MSG_DONTWAIT) > 0;
             ++turn) {
        }
        ::close(client.fd);
        client.fd = -1;
    }
}

void Server::StopDueRates(Clock::time_point now)
{
    std::vector<int32_t> due;
    std::erase_if(stops_, [&](const auto &stop) {
        if (stop.second > now) {
            return false;
        }
        due.push_back(stop.first);
        return true;
    });
    for (const int32_t card : due) {
        const std::lock_guard serving(serving_);
        SetInterruptRate(card, 0.0);
    }
}

Server *&TheServer()
{
    static Server *server = nullptr;
    return server;
}

void CloseAtExit()
{
    if (Server *server = TheServer()) {
        server->Close();
    }
}

// The listening socket, or -1 with the reason told.
int Listen(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        Warn("control socket off: the path " + path + " is too long");
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Warn("control socket off: " + SystemError("socket"));
        return -1;
    }
    // A file of our name can only be left by an earlier process that had
    // our id: the directory is ours alone.
    ::unlink(path.c_str());
    const auto *generic = reinterpret_cast<const sockaddr *>(&address);
    // The directory is private already; the mode is a second fence.
    if (::bind(fd, generic, sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, static_cast<int>(kMaxClients)) != 0) {
        Warn("control socket off: " + SystemError(path));
        ::unlink(path.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

void Open(bool enabled)
{
    if (!enabled || SwitchedOffByEnvironment()) {
        return;
    }
    const std::string directory = SocketDirectory();
    std::string error;
    if (!MakePrivateDirectory(directory, error)) {
        Warn("control socket off: " + error);
        return;
    }
    const std::string path = SocketPath(directory, getpid());
    const int listener = Listen(path);
    if (listener < 0) {
        return;
    }
    auto *server = new Server(listener, path);
    // The thread takes no signal: they belong to the program.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(&Server::Serve, server).detach();
    } catch (const std::exception &fault) {
        Warn(std::string("control socket off: ") + fault.what());
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::unlink(path.c_str());
        ::close(listener);
        delete server;
        return;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    TheServer() = server;
    std::atexit(CloseAtExit);
}

} // namespace

void StartControlSocket(bool enabled)
{
    static std::once_flag once;
    std::call_once(once, [enabled] { Open(enabled); });
}

} // namespace keldro::sim::control
