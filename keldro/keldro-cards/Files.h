// How the commands open the files a user names: plans read as regular files
// only, and reports and journals written without following a link or
// overwriting what another user could have put in their place.
#pragma once

#include <cstddef>
#include <keldro/Descriptor.h>
#include <optional>
#include <string>
#include <string_view>

namespace keldrocards {

// Reads a regular file whole, at most limit bytes, through the library's
// path walk without its ownership rules: a FIFO or a device is refused
// before it is opened (a watchdog starts when opened). Nothing, or why not:
// "not a regular file but a FIFO; not opened", "cannot read the file:
// permission denied to read it (uid 1000 needs r on it)".
std::optional<std::string> ReadRegularFile(const std::string &path, std::size_t limit,
                                           std::string &text);

// A report or journal file, opened when the command starts so that a
// refusal comes before any card is touched, and written once at its end.
// An existing file is used only when it is a regular file reached without
// a final link, in a folder that only its user and root can write; in a
// folder others can write, only a file made new there. Throws CouldNotRun
// with the fix; an empty path opens nothing.
class OutputFile
{
public:
    explicit OutputFile(std::string path);

    bool open() const { return file_.valid(); }
    const std::string &path() const { return path_; }
    // Replaces what the file holds with text; false, with why, when it
    // cannot.
    bool Write(std::string_view text, std::string &why);

private:
    std::string path_;
    keldro::Descriptor file_;
};

} // namespace keldrocards
