/*
 * Talks to a Unix stream socket with raw bytes: connect, send, then read until the peer closes or
 * falls silent. A failed connection leaves fd_ at -1, which turns sending and receiving into
 * no-ops, so the caller gets an empty answer and not an error. Exchange never ends its sending
 * side, so there the peer has to find the request's end in the bytes themselves.
 */
#include "SocketClient.h"

#include <chrono>
#include <cstring>
#include <keldro/sim/ControlPath.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sockettest {

std::string OwnSocketPath()
{
    return keldro::sim::control::SocketPath(keldro::sim::control::SocketDirectory(), getpid());
}

RawClient::RawClient(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into the zeroed structure, so the path always ends in a
    // null.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 &&
        ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void RawClient::Send(std::string_view bytes)
{
    // A stream socket may accept only part of the bytes: if 4 of 10 are taken, the next round
    // sends the remaining 6.
    while (fd_ >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
        // whole test process.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return; // the server may close early on an oversized request
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void RawClient::EndSending()
{
    ::shutdown(fd_, SHUT_WR);
}

std::string RawClient::ReceiveAll()
{
    // Gives up after 10 s without a byte, not after 10 s in all: a long
    // answer to a slow reader on a busy machine takes what it takes.
    constexpr auto patience = std::chrono::seconds(10);
    std::string answer;
    auto giveUp = std::chrono::steady_clock::now() + patience;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < giveUp) {
        pollfd polled{fd_, POLLIN, 0};
        // The short timeout brings the loop back to its deadline check about every 100 ms.
        if (::poll(&polled, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero is the peer's orderly close, a negative value an error; both keep what has arrived
        // so far.
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
        giveUp = std::chrono::steady_clock::now() + patience;
    }
    return answer;
}

std::string Exchange(std::string_view bytes, const std::string &path)
{
    RawClient client(path);
    client.Send(bytes);
    return client.ReceiveAll();
}

} // namespace sockettest
