/*
 * Reads input files whole and opens output files so that a refusal comes early. Reading is one
 * call, while writing is split in two: the OutputFile constructor makes the checks and keeps a
 * descriptor, and Write later fills that same descriptor without looking the path up again. The
 * constructor first tries to create the name new, and falls back to an existing file after judging
 * its folder, then its kind. Its refusals are thrown as CouldNotRun; Write reports through its
 * return value instead.
 */
#include "Files.h"

#include "Command.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <keldro/TrustedPath.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keldrocards {
namespace {

// Keeps the setuid, setgid and sticky bits beside the permissions and drops the file type: 0100644
// gives "0644", 041777 gives "1777".
std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char *WhatItIs(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a folder";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a regular file";
    }
}

} // namespace

std::optional<std::string> ReadRegularFile(const std::string &path, std::size_t limit,
                                           std::string &text)
{
    // Whoever owns the folders on the way is no concern here: the file is
    // read, not trusted with the machine's devices.
    const keldro::OpenedFile opened = keldro::OpenCheckingPath(path);
    // Tested ahead of the descriptor, so a refusal by kind is told in its own words and not as a
    // failed read.
    if (opened.notRegular != nullptr) {
        return std::string(opened.notRegular);
    }
    if (!opened.file.valid()) {
        return "cannot read the file: " + opened.unreachable;
    }
    return keldro::ReadOpenedFile(opened.file, limit, text);
}

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    if (path_.empty()) {
        return;
    }
    const std::size_t slash = path_.rfind('/');
    // "a.json" gives folder "." and "/a.json" gives "/", where a plain substr would leave an empty
    // folder name; "out/a.json" gives "out".
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A path ending in a slash, such as "out/", leaves an empty name here.
    if (name.empty() || name == "." || name == "..") {
        throw CouldNotRun("cannot write " + path_ + ": it names a folder, not a file",
                          "name a file to write");
    }
    // The name is resolved against this descriptor from here on, so the folder whose owner and
    // mode are judged is the one written to, even if its path is renamed meanwhile.
    const keldro::Descriptor at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStatus
    {
    };
    if (!at.valid() || ::fstat(at.get(), &folderStatus) != 0) {
        throw CouldNotRun("cannot write " + path_ + ": folder " + folder + ": " +
                              std::strerror(errno),
                          "write it to a folder that exists and that you may write to");
    }
    // A file made new here is the command's own, whoever else may write
    // the folder: exclusive, and never through a link.
    file_.reset(::openat(at.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (file_.valid()) {
        return;
    }
    // With O_EXCL a symbolic link at the name also fails with EEXIST, even a dangling one, so
    // links go on to the checks below.
    if (errno != EEXIST) {
        throw CouldNotRun("cannot write " + path_ + ": " + std::strerror(errno),
                          "write it to a folder you may write to");
    }
    // The owner counts as well as the mode: for root, a 0755 folder of uid 1000 is one that others
    // can write.
    const bool othersWrite = (folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                             (folderStatus.st_uid != 0 && folderStatus.st_uid != geteuid());
    if (othersWrite) {
        // Another user may have put it there, or a link or a hard link to
        // a file of this user's in its place: not overwritten.
        throw CouldNotRun("will not overwrite " + path_ + ": it is already there, in folder " +
                              folder + ", which others can write (mode " +
                              ModeText(folderStatus.st_mode) + ", owner uid " +
                              std::to_string(folderStatus.st_uid) + ")",
                          "remove it first, or write to a folder only you can write to");
    }
    // O_PATH takes hold of the file without opening it for I/O, so a device or FIFO is not set
    // off; with O_NOFOLLOW a link yields the link itself.
    const keldro::Descriptor handle(
        ::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status
    {
    };
    if (!handle.valid() || ::fstat(handle.get(), &status) != 0) {
        throw CouldNotRun("cannot write " + path_ + ": " + std::strerror(errno), "");
    }
    if (S_ISLNK(status.st_mode)) {
        throw CouldNotRun("will not write " + path_ + ": it is a symbolic link, not followed",
                          "name the file itself, or remove the link");
    }
    if (!S_ISREG(status.st_mode)) {
        throw CouldNotRun("will not write " + path_ + ": it is " + WhatItIs(status.st_mode) +
                              ", not a regular file; not opened",
                          "name a regular file");
    }
    // Opened through the handle looked at, so the file written is that one.
    const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
    // No O_TRUNC, so the old content stays until Write. The handle must still be open here, as the
    // path goes through it.
    file_.reset(::open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat opened
    {
    };
    if (!file_.valid() || ::fstat(file_.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
        opened.st_ino != status.st_ino) {
        const std::string why =
            file_.valid() ? "it was replaced as it was opened" : std::string(std::strerror(errno));
        file_.reset();
        throw CouldNotRun("cannot write " + path_ + ": " + why, "");
    }
}

bool OutputFile::Write(std::string_view text, std::string &why)
{
    // An object made with an empty path succeeds at writing nothing, so callers need not ask
    // open() first.
    if (!file_.valid()) {
        return true;
    }
    // Without this, a text shorter than the old content would leave the old tail behind it. After
    // it, a failure leaves the file empty or partly written.
    if (::ftruncate(file_.get(), 0) != 0) {
        why = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // One call may write less than asked, so the rest follows at its own offset. A result of zero
    // counts as failure, which keeps the loop from spinning.
    while (done < text.size()) {
        const ssize_t wrote =
            ::pwrite(file_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            why = "cannot write " + path_ + ": " + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

} // namespace keldrocards
