#include "TrustedPath.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

bool OursOrRoots(const struct stat &status)
{
    return status.st_uid == 0 || status.st_uid == getuid();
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
Descriptor OpenForReading(const Descriptor &handle, const struct stat &looked)
{
    const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
    Descriptor file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status
    {
    };
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !SameFile(status, looked)) {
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
    explicit PathWalk(const FolderOpened &folderOpened) : folderOpened_(folderOpened) {}

    OpenedFile Open(const std::string &path)
    {
        OpenedFile opened;
        if (path.empty() || !(path.starts_with('/') ? EnterRoot() : EnterCurrentFolder())) {
            return opened;
        }
        Push(path);
        while (!left_.empty()) {
            const std::string part = std::move(left_.back());
            left_.pop_back();
            if (!left_.empty()) {
                if (part != "." && !Enter(part)) {
                    return opened;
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
                return opened;
            }
            if (S_ISLNK(status.st_mode)) {
                // Followed as any other link on the way.
                if (!Follow(handle, EntryName(folderName_, part), status)) {
                    return opened;
                }
                continue;
            }
            if (!S_ISREG(status.st_mode)) {
                opened.notRegular = NotRegular(status.st_mode);
                return opened;
            }
            CheckFile(status);
            opened.file = OpenForReading(handle, status);
            opened.untrusted = std::move(untrusted_);
            return opened;
        }
        return opened;
    }

private:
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
            return false;
        }
        std::string name = EntryName(folderName_, part);
        if (S_ISLNK(status.st_mode)) {
            return Follow(next, name, status);
        }
        if (!S_ISDIR(status.st_mode)) {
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
            return false;
        }
        if (!OursOrRoots(status)) {
            Distrust("link " + name + OwnedByAnother(status) + kOwnerRule);
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            return false;
        }
        target.resize(static_cast<std::size_t>(length));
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
    Descriptor folder_;
    std::string folderName_;
    std::vector<std::string> left_; // the next part at the back
    int linksFollowed_ = 0;
    std::optional<std::string> untrusted_;
};

} // namespace

OpenedFile OpenCheckingPath(const std::string &path, const FolderOpened &folderOpened)
{
    return PathWalk(folderOpened).Open(path);
}

} // namespace keldro
