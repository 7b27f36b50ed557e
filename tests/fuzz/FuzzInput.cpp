/*
 * Keeps one sandbox for the whole process and writes each input into it, over the file the
 * previous input left under that name.
 */
#include "FuzzInput.h"

#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

FuzzSandbox &Sandbox()
{
    static FuzzSandbox sandbox;
    return sandbox;
}

std::string WriteInput(const char *name, const uint8_t *data, std::size_t size)
{
    const std::string path = Sandbox().Path(name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    for (std::size_t written = 0; written < size;) {
        // A write may take fewer bytes than asked, so the loop goes on from there; an empty input
        // skips it and leaves an empty file.
        const ssize_t done = ::write(fd, data + written, size - written);
        Check(done > 0);
        written += static_cast<std::size_t>(done);
    }
    ::close(fd);
    return path;
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Sandbox();
    return 0;
}
