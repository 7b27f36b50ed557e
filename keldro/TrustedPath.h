// Opening a file by walking its path one folder at a time, checking on the
// way whether anyone but root and the user could change or replace what is
// opened: the rule for a bank file that names devices of this machine.
#pragma once

#include "Control.h"
#include "Descriptor.h"

#include <functional>
#include <optional>
#include <string>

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
    std::optional<std::string> untrusted;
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

} // namespace keldro
