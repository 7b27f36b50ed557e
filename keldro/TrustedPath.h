// Opening a file by walking its path one folder at a time, checking on the
// way whether anyone but root and the user could change or replace what is
// opened: the rule for a bank file that names devices of this machine.
#pragma once

#include "Control.h"
#include "Descriptor.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace keldro {

struct OpenedFile
{
    // Open for reading, without blocking; not valid when the path leads to
    // nothing that opens, or to anything but a regular file.
    Descriptor file;
    // What the path leads to when it is not a regular file, which is then
    // left unopened ("not a regular file but a FIFO; not opened").
    const char *notRegular = nullptr;
    // Why the first folder, link or the file itself on the way that another
    // user could change or replace fails the rule; nothing when none does.
    // When the walk stopped, what it found up to there.
    std::optional<std::string> untrusted;
    // Why nothing could be opened, naming the folder, link or file that
    // stopped the walk and the permission it lacks ("permission denied to
    // search folder /srv/lab (uid 1000 needs x on it)"); empty when a file
    // was opened or is not regular. error is the errno of that step:
    // ENOENT when the file, a folder or a link's target does not exist.
    std::string unreachable;
    int error = 0;
    // The folder the walk ended in (a path handle) and its name: the
    // file's folder, after every link, once the file is opened; where the
    // walk stopped when something does not exist, with what was still to
    // be found there in missing (the file's name last).
    Descriptor folder;
    std::string folderName;
    std::string name; // the file's name in folder, when opened
    std::vector<std::string> missing;
};

// Called with each folder's name once it is open and checked.
using FolderOpened = std::function<void(const std::string &folder)>;

// Opens path as open(2) would, but each folder by descriptor from the one
// before it, so that the folders checked are the ones the file was opened
// through, however the names on the path change meanwhile. A relative path
// starts at the current folder, which is checked with every folder above it.
// Links are followed, at most 40. The file itself is looked at before it is
// opened for reading, and only a regular file is: opening a device can act
// (a watchdog starts when opened). folderOpened lets a test change the tree
// between one folder and the next.
KELDRO_API OpenedFile OpenCheckingPath(const std::string &path,
                                       const FolderOpened &folderOpened = {});
// The same, trusting what user owns (with root's) rather than what this
// process's user owns: for a tool run under sudo on a user's file.
KELDRO_API OpenedFile OpenCheckingPathAs(const std::string &path, uid_t user);

// Reads an opened file whole, at most limit bytes; nothing, or why not
// ("larger than 1 MiB", "cannot read the file: ...").
KELDRO_API std::optional<std::string> ReadOpenedFile(const Descriptor &file, std::size_t limit,
                                                     std::string &text);

} // namespace keldro
