// A bare client of the control socket, for sending exactly the bytes a
// test needs, malformed ones included.
#pragma once

#include <string>
#include <string_view>

namespace sockettest {

// This process's control socket, where the library puts it.
std::string OwnSocketPath();

// A connection; closes on destruction.
class RawClient
{
public:
    explicit RawClient(const std::string &path);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    void Send(std::string_view bytes);
    // Ends the sending side: the server sees the end of the request.
    void EndSending();
    // Everything the server sends until it closes, or until 10 s pass
    // without a byte.
    std::string ReceiveAll();

private:
    int fd_ = -1;
};

// One request on a connection of its own: the whole answer.
std::string Exchange(std::string_view bytes, const std::string &path = OwnSocketPath());

} // namespace sockettest
