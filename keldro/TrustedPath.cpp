#include "TrustedPath.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace keldro {
namespace {

// As the kernel has it: a path with more links than this is taken for a loop.
constexpr int kMaxLinksOnPath = 40;

constexpr const char *kOwnerRule = "; every folder and link on the way to a bank file that names "
                                   "real devices must be owned by you or root";

std::string Uid()
{
    return "uid " + std::to_string(geteuid());
}

std::string DeniedSearch(const std::string &folder)
{
    return "permission denied to search folder " + folder + " (" + Uid() + " needs x on it)";
}

std::string OwnedByAnother(const struct stat &status)
{
    return " is owned by another user (uid " + std::to_string(status.st_uid) + ")";
}

// The name of an entry of a folder. The walk names folders from "/" or from
// the current folder's own name, through folders only (a link's target
// takes the link's place), so the folder above is the name cut at its last
// '/'. Without a name for the current folder, names are relative to it.
std::string EntryName(const std::string &folder, const std::string &entry)
{
    if (entry != "..") {
        return folder == "/" ? "/" + entry : folder + "/" + entry;
    }
    if (!folder.starts_with('/')) {
        return folder == "." ? ".." : folder + "/..";
    }
    const auto slash = folder.rfind('/');
    return slash == 0 ? "/" : folder.substr(0, slash);
}

// A path's parts in order, without empty ones and ".", except that a path
// that ends in '/' or "." ends in "." here, so its last part must be a
// folder, as open(2) has it.
std::vector<std::string> PartsOf(std::string_view path)
{
    std::vector<std::string> parts;
    std::string_view part;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    if (part.empty() || part == ".") {
        parts.emplace_back(".");
    }
    return parts;
}

std::string CurrentFolderName()
{
    const std::unique_ptr<char, decltype(&std::free)> name(getcwd(nullptr, 0), &std::free);
    return name != nullptr ? name.get() : ".";
}

bool SameFile(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

const char *NotRegular(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "not a regular file but a folder; not opened";
    case S_IFCHR:
        return "not a regular file but a character device; not opened";
    case S_IFBLK:
        return "not a regular file but a block device; not opened";
    case S_IFIFO:
        return "not a regular file but a FIFO; not opened";
    case S_IFSOCK:
        return "not a regular file but a socket; not opened";
    default:
        return "not a regular file; not opened";
    }
}

// Opens for reading the file a path handle (O_PATH) holds, through the
// process's own /proc, never a stand-in root's: the file read is the one
// looked at, whatever its name leads to by now.
Descriptor OpenForReading(const Descriptor &handle, const struct stat &looked, int &error)
{
    const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
    Descriptor file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    error = file.valid() ? 0 : errno;
    struct stat status
    {
    };
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !SameFile(status, looked)) {
        error = error != 0 ? error : ESTALE;
        return {};
    }
    return file;
}

// Each step opens one name in the folder the step before opened, without
// following a link, and checks what it opened by its descriptor. A folder
// renamed or replaced behind the walk changes nothing: the walk holds the
// folder it checked, not its name.
class PathWalk
{
public:
    PathWalk(const FolderOpened &folderOpened, uid_t user)
        : folderOpened_(folderOpened), user_(user)
    {
    }

    OpenedFile Open(const std::string &path)
    {
        OpenedFile opened;
        if (path.empty()) {
            Stop(ENOENT, "the path is empty");
            return Stopped(std::move(opened));
        }
        if (!(path.starts_with('/') ? EnterRoot() : EnterCurrentFolder())) {
            return Stopped(std::move(opened));
        }
        Push(path);
        while (!left_.empty()) {
            const std::string part = std::move(left_.back());
            left_.pop_back();
            if (!left_.empty()) {
                if (part != "." && !Enter(part)) {
                    return Stopped(std::move(opened));
                }
                continue;
            }
            // A handle that reads nothing and opens no device: what it
            // leads to is known before anything is opened.
            Descriptor handle(
                ::openat(folder_.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            struct stat status
            {
            };
            if (!handle.valid() || ::fstat(handle.get(), &status) != 0) {
                StepFailed(part, true);
                return Stopped(std::move(opened));
            }
            if (S_ISLNK(status.st_mode)) {
                // Followed as any other link on the way.
                if (!Follow(handle, EntryName(folderName_, part), status)) {
                    return Stopped(std::move(opened));
                }
                continue;
            }
            if (!S_ISREG(status.st_mode)) {
                opened.notRegular = NotRegular(status.st_mode);
                return opened;
            }
            CheckFile(status);
            int error = 0;
            opened.file = OpenForReading(handle, status, error);
            if (!opened.file.valid()) {
                Stop(error, error == EACCES
                                ? "permission denied to read it (" + Uid() + " needs r on it)"
                            : error == ESTALE ? std::string("it was replaced as it was opened")
                                              : std::string(std::strerror(error)));
                return Stopped(std::move(opened));
            }
            opened.untrusted = std::move(untrusted_);
            opened.folder = std::move(folder_);
            opened.folderName = folderName_;
            opened.name = part;
            return opened;
        }
        return opened;
    }

private:
    bool OursOrRoots(const struct stat &status) const
    {
        return status.st_uid == 0 || status.st_uid == user_;
    }

    void Stop(int error, std::string why)
    {
        error_ = error;
        why_ = std::move(why);
    }

    // Says why the walk stopped, with where it stopped and what it had
    // still to find there.
    OpenedFile Stopped(OpenedFile opened)
    {
        opened.error = error_ != 0 ? error_ : EIO;
        opened.unreachable = why_.empty() ? std::strerror(opened.error) : why_;
        opened.untrusted = untrusted_;
        if (error_ == ENOENT && folder_.valid()) {
            opened.folder = std::move(folder_);
            opened.folderName = folderName_;
            opened.missing.assign(left_.rbegin(), left_.rend());
        }
        return opened;
    }

    // A name in the current folder did not open as a path handle: says
    // why, and keeps what was not found among what is missing.
    void StepFailed(const std::string &part, bool last)
    {
        const int error = errno;
        const std::string name = EntryName(folderName_, part);
        if (error == ENOENT) {
            left_.push_back(part);
            Stop(ENOENT, (last && linksFollowed_ == 0 ? "it" : name) + " does not exist" +
                             (lastLink_.empty() ? "" : " (link " + lastLink_ + " leads there)"));
        } else if (error == EACCES) {
            Stop(EACCES, DeniedSearch(folderName_));
        } else {
            Stop(error, name + ": " + std::strerror(error));
        }
    }

    // Keeps the first reason only, the first met on the way from "/".
    void Distrust(std::string why)
    {
        if (!untrusted_) {
            untrusted_ = std::move(why);
        }
    }

    void CheckFolder(const std::string &name, const struct stat &status)
    {
        if (!OursOrRoots(status)) {
            Distrust("folder " + name + OwnedByAnother(status) + kOwnerRule);
        } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
            // The sticky bit keeps others from renaming or removing what
            // they do not own, as in /tmp.
            Distrust("folder " + name +
                     " is writable by group or others (and not sticky); every folder on the way "
                     "to a bank file that names real devices must not be (run chmod go-w on it)");
        }
    }

    void CheckFile(const struct stat &status)
    {
        if (!OursOrRoots(status)) {
            Distrust("the file" + OwnedByAnother(status) +
                     "; a bank file that names real devices must be owned by you or root");
        } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            Distrust("the file is writable by group or others; a bank file that names real "
                     "devices must not be (run chmod go-w on it)");
        }
    }

    void MoveTo(Descriptor folder, std::string name, const struct stat &status)
    {
        folder_ = std::move(folder);
        folderName_ = std::move(name);
        CheckFolder(folderName_, status);
        if (folderOpened_) {
            folderOpened_(folderName_);
        }
    }

    bool EnterRoot()
    {
        Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status
        {
        };
        if (!root.valid() || ::fstat(root.get(), &status) != 0) {
            Stop(errno, std::string("/: ") + std::strerror(errno));
            return false;
        }
        MoveTo(std::move(root), "/", status);
        return true;
    }

    // The current folder and every folder above it, up to "/", checked from
    // "/" down as the folders of an absolute path are.
    bool EnterCurrentFolder()
    {
        Descriptor here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string hereName = CurrentFolderName();
        std::vector<std::pair<std::string, struct stat>> chain;
        Descriptor above;
        int at = here.get();
        for (std::string name = hereName;; name = EntryName(name, "..")) {
            struct stat status
            {
            };
            if (at < 0 || ::fstat(at, &status) != 0) {
                Stop(errno, "the current folder " + name + ": " + std::strerror(errno));
                return false;
            }
            if (!chain.empty() && SameFile(chain.back().second, status)) {
                break; // ".." of "/" is "/"
            }
            chain.emplace_back(name, status);
            above.reset(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            at = above.get();
        }
        const struct stat hereStatus = chain.front().second;
        chain.erase(chain.begin());
        std::for_each(chain.rbegin(), chain.rend(),
                      [this](const auto &folder) { CheckFolder(folder.first, folder.second); });
        MoveTo(std::move(here), hereName, hereStatus);
        return true;
    }

    // Moves into the folder part names, or follows the link it is.
    bool Enter(const std::string &part)
    {
        Descriptor next(::openat(folder_.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status
        {
        };
        if (!next.valid() || ::fstat(next.get(), &status) != 0) {
            StepFailed(part, false);
            return false;
        }
        std::string name = EntryName(folderName_, part);
        if (S_ISLNK(status.st_mode)) {
            return Follow(next, name, status);
        }
        if (!S_ISDIR(status.st_mode)) {
            Stop(ENOTDIR, name + " is not a folder");
            return false;
        }
        MoveTo(std::move(next), std::move(name), status);
        return true;
    }

    // The link's folder is checked already; the link's own owner is checked
    // here, and its target is read from the same descriptor, so the target
    // is the checked link's. The folders of the target are walked and
    // checked in turn.
    bool Follow(const Descriptor &link, const std::string &name, const struct stat &status)
    {
        if (++linksFollowed_ > kMaxLinksOnPath) {
            Stop(ELOOP, "more than 40 links on the way, at " + name + " (a loop?)");
            return false;
        }
        if (!OursOrRoots(status)) {
            Distrust("link " + name + OwnedByAnother(status) + kOwnerRule);
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            Stop(length < 0 ? errno : ENAMETOOLONG, "cannot read link " + name);
            return false;
        }
        target.resize(static_cast<std::size_t>(length));
        lastLink_ = name;
        Push(target);
        return !target.starts_with('/') || EnterRoot();
    }

    // Puts path's parts before those left, the first at the back.
    void Push(const std::string &path)
    {
        const std::vector<std::string> parts = PartsOf(path);
        left_.insert(left_.end(), parts.rbegin(), parts.rend());
    }

    const FolderOpened &folderOpened_;
    uid_t user_;
    Descriptor folder_;
    std::string folderName_;
    std::vector<std::string> left_; // the next part at the back
    int linksFollowed_ = 0;
    std::string lastLink_;
    std::optional<std::string> untrusted_;
    int error_ = 0;
    std::string why_;
};

} // namespace

OpenedFile OpenCheckingPath(const std::string &path, const FolderOpened &folderOpened)
{
    return PathWalk(folderOpened, getuid()).Open(path);
}

OpenedFile OpenCheckingPathAs(const std::string &path, uid_t user)
{
    const FolderOpened none;
    return PathWalk(none, user).Open(path);
}

std::optional<std::string> ReadOpenedFile(const Descriptor &file, std::size_t limit,
                                          std::string &text)
{
    const std::string tooLarge = "larger than " + std::to_string(limit >> 20) + " MiB";
    struct stat status
    {
    };
    if (::fstat(file.get(), &status) != 0) {
        return std::string("cannot read the file: ") + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > limit) {
        return tooLarge;
    }
    // The file may grow while it is read: the limit holds for what is read.
    std::array<char, 16384> chunk{};
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got == 0) {
            return std::nullopt;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::string("cannot read the file: ") + std::strerror(errno);
        }
        text.append(chunk.data(), static_cast<std::size_t>(got));
        if (text.size() > limit) {
            return tooLarge;
        }
    }
}

} // namespace keldro
