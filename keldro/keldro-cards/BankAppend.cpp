/*
 * Takes hold of one bank file for an append and later swaps in new text as a whole. BankAppend's
 * constructor first lets ActingUser drop from root to the sudo user where that applies, then walks
 * the path, locks the file, checks that the name still leads to it, and loads it. If no file
 * exists, it keeps the folder where the walk stopped and the names still to be made. Replace works
 * from that state through the kept folder handle: it checks the new text, makes missing folders,
 * writes a temporary file and moves it into place. old_ decides between replacing and creating.
 */
#include "BankAppend.h"

#include "Command.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <keldro/Inspect.h>
#include <keldro/TrustedPath.h>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <unistd.h>

namespace keldrocards {
namespace {

namespace fs = std::filesystem;

// Far beyond any hand-written bank, as the library reads it.
constexpr std::size_t kMaxBankSize = std::size_t{1} << 20;
// Each round that finds the bank replaced lost to another append that
// finished: one that loses this often is being raced without end.
constexpr int kAttempts = 100;

// Accepts a whole decimal number or nothing: "1000" gives 1000, while "1000x" stops before the end
// and is refused, as are a sign, a leading space, an empty or unset variable and a value too large
// for unsigned long.
std::optional<unsigned long> Number(const char *text)
{
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    unsigned long value = 0;
    const char *end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The nearest folder of path's that exists, the file's own first.
std::optional<struct stat> NearestFolder(const std::string &path)
{
    std::error_code error;
    // Made absolute first, so that a bare file name has the current folder as its parent. For
    // /home/u/new/bank with new absent, the loop tries /home/u/new, then returns the status of
    // /home/u.
    fs::path folder = fs::absolute(path, error).parent_path();
    for (;;) {
        struct stat status
        {
        };
        if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            return status;
        }
        // The root is its own parent, so without this test the loop would never end; an empty path
        // is what a failed fs::absolute leaves.
        if (folder == folder.root_path() || folder.empty()) {
            return std::nullopt;
        }
        folder = folder.parent_path();
    }
}

// An inode number is unique only within its device, so both must match. The caller holds one of
// the two files open, which keeps its inode number from being reused during the comparison.
bool SameFile(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::string TemporaryName(const std::string &name)
{
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    // Both bounds are inclusive and sizeof counts the closing null: 62 letters and digits make 63,
    // so the last index is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string temporary = name + ".";
    for (int i = 0; i < 6; ++i) {
        temporary += kLetters[pick(device)];
    }
    return temporary;
}

// Writes on from wherever a short write stopped: if 4096 of 5000 bytes are taken, the next call
// offers the remaining 904. fail must throw, because after a failed write the code below it would
// add -1 to done.
void WriteAll(int fd, const std::string &text, const std::function<void(const std::string &)> &fail)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            fail(std::strerror(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Flushed before the caller gives the file its final name, so a crash should not leave that
    // name on a file whose text never reached the disk.
    if (::fsync(fd) != 0) {
        fail(std::strerror(errno));
    }
}

} // namespace

ActingUser::ActingUser(const std::string &path) : uid_(getuid())
{
    const std::optional<unsigned long> sudoUid = Number(std::getenv("SUDO_UID"));
    // Without effective root there is nothing to drop, and a SUDO_UID of 0 is root itself. On each
    // early return uid_ stays the real user and switched_ stays false, so the destructor does
    // nothing.
    if (geteuid() != 0 || !sudoUid || *sudoUid == 0) {
        return;
    }
    const auto user = static_cast<uid_t>(*sudoUid);
    const std::optional<struct stat> nearest = NearestFolder(path);
    if (!nearest || nearest->st_uid != user) {
        return; // not the user's folder: root's file, by root's rules
    }
    const passwd *entry = getpwuid(user);
    const std::optional<unsigned long> sudoGid = Number(std::getenv("SUDO_GID"));
    // The group comes from SUDO_GID, else from the user's passwd entry, else from the folder's own
    // group, so a user without an entry still gets one.
    const gid_t gid = sudoGid            ? static_cast<gid_t>(*sudoGid)
                      : entry != nullptr ? entry->pw_gid
                                         : nearest->st_gid;
    std::vector<gid_t> groups{gid};
    if (entry != nullptr) {
        int count = 64;
        groups.resize(static_cast<std::size_t>(count));
        // When 64 places are too few, the call returns -1 and sets count to the number needed, so
        // the second call gets a list of that size. On success count is the number filled in, to
        // which the list is then cut.
        if (getgrouplist(entry->pw_name, gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            getgrouplist(entry->pw_name, gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(std::max(count, 1)));
    }
    savedGid_ = getegid();
    // Asked with size 0, getgroups only tells how many groups there are; the second call fills the
    // list in. It is saved before setgroups below replaces it.
    savedGroups_.resize(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    savedGroups_.resize(static_cast<std::size_t>(
        std::max(getgroups(static_cast<int>(savedGroups_.size()), savedGroups_.data()), 0)));
    // The order matters: changing groups needs root's rights, which are gone once seteuid
    // succeeds. Only the effective user changes, so the process can return to root later.
    if (setgroups(groups.size(), groups.data()) != 0 || setegid(gid) != 0 || seteuid(user) != 0) {
        // Kept before the undoing calls, which may overwrite errno. The undoing has to happen
        // here, since the destructor does not run for an object whose constructor throws.
        const std::string why = std::strerror(errno);
        [[maybe_unused]] const int group = setegid(savedGid_);
        [[maybe_unused]] const int restored = setgroups(savedGroups_.size(), savedGroups_.data());
        throw CouldNotRun("cannot act as uid " + std::to_string(user) +
                              " (SUDO_UID), whose folder " + path + " is in: " + why,
                          "append without sudo, as that user");
    }
    switched_ = true;
    uid_ = user;
}

ActingUser::~ActingUser()
{
    if (switched_) {
        // Back to root, whose saved set-user-ID this still is.
        [[maybe_unused]] const int user = seteuid(0);
        // Possible only after the return to root above, the reverse of the order in the
        // constructor.
        [[maybe_unused]] const int group = setegid(savedGid_);
        [[maybe_unused]] const int groups = setgroups(savedGroups_.size(), savedGroups_.data());
    }
}

// Members are made in the order they are declared, so user_ reads path before path_ moves it away,
// and the walk below already runs as the acting user.
BankAppend::BankAppend(std::string path) : user_(path), path_(std::move(path))
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        keldro::OpenedFile opened = user_.switched()
                                        ? keldro::OpenCheckingPathAs(path_, user_.uid())
                                        : keldro::OpenCheckingPath(path_);
        if (opened.notRegular != nullptr) {
            throw CouldNotRun(path_ + ": " + opened.notRegular,
                              "append to a bank file, a regular file");
        }
        if (!opened.file.valid()) {
            if (opened.error != ENOENT || !opened.folder.valid()) {
                throw CouldNotRun("cannot read " + path_ + ": " + opened.unreachable,
                                  "append to a bank file you may read and write");
            }
            // Refused before any folder is made. With "new", "..", "bank" missing, Replace would
            // make new and then step back out of it; without "..", its loop only goes down.
            for (const std::string &part : opened.missing) {
                if (part == "..") {
                    throw CouldNotRun("cannot make " + path_ + ": " + opened.unreachable +
                                          ", and the path goes up from there (..)",
                                      "name the bank file by a path without '..'");
                }
            }
            // There is no file to lock here, so two appends can both get this far; the linkat in
            // Replace settles which one creates the bank. old_ and bank_ stay empty, which marks
            // the file as new.
            folder_ = std::move(opened.folder);
            folderName_ = std::move(opened.folderName);
            missing_ = std::move(opened.missing);
            untrusted_ = std::move(opened.untrusted);
            return;
        }
        // Each append replaces the file it locked, so a lock taken on a
        // file already replaced guards nothing: then the walk starts over.
        while (::flock(opened.file.get(), LOCK_EX) != 0) {
            // A signal can interrupt the wait for another append's lock; that is no failure, and
            // the wait begins again.
            if (errno != EINTR) {
                throw CouldNotRun("cannot lock " + path_ + ": " + std::strerror(errno), "");
            }
        }
        struct stat held
        {
        };
        struct stat named
        {
        };
        if (::fstat(opened.file.get(), &held) != 0) {
            throw CouldNotRun("cannot read " + path_ + ": " + std::strerror(errno), "");
        }
        // Compares the locked file with what its name leads to now. If another append renamed a
        // new file into place during the wait, the inodes differ and the next round opens the new
        // one. A name that has vanished, or become a link, also starts the walk over.
        if (::fstatat(opened.folder.get(), opened.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(held, named)) {
            continue;
        }
        const std::string file =
            opened.folderName == "/" ? "/" + opened.name : opened.folderName + "/" + opened.name;
        if (held.st_nlink > 1) {
            throw CouldNotRun(
                path_ + " (" + file + ") has " + std::to_string(held.st_nlink) +
                    " hard links; replacing it would leave its other names on the old bank",
                "give the bank file one name: replace the others by symbolic links to it "
                "(ln -sf " +
                    file + " OTHER), then append again");
        }
        if (const auto fault = keldro::ReadOpenedFile(opened.file, kMaxBankSize, text_)) {
            throw CouldNotRun("libKELDRO: " + path_ + ": " + *fault,
                              "fix the bank file first; keldro-cards check " + path_ +
                                  " tells more");
        }
        std::string error;
        const auto setup = keldro::LoadBankText(text_, path_, opened.untrusted, error);
        if (!setup) {
            throw CouldNotRun(error, "fix the bank file first; keldro-cards check " + path_ +
                                         " tells more");
        }
        bank_ = ViewOf(path_, *setup);
        old_ = held;
        // The lock belongs to this open file, so moving the descriptor into the object holds the
        // lock until the object lets go of it, past the end of Replace.
        file_ = std::move(opened.file);
        folder_ = std::move(opened.folder);
        folderName_ = std::move(opened.folderName);
        name_ = std::move(opened.name);
        untrusted_ = std::move(opened.untrusted);
        return;
    }
    throw CouldNotRun(path_ + " was replaced each time it was read, " + std::to_string(kAttempts) +
                          " times",
                      "append again once nothing else keeps changing it");
}

bool BankAppend::Replace(const std::string &whole)
{
    // Checked before anything is made, so a refusal leaves nothing behind.
    std::string error;
    if (!keldro::LoadBankText(whole, path_, untrusted_, error)) {
        throw CouldNotRun("the library does not accept the bank with these cards: " + error,
                          "nothing was changed; fix what the line says in " + path_ +
                              " and draft again");
    }
    // The system's bank is for every user's window; any other is its
    // user's alone.
    std::error_code unknown;
    // Compares the text of the paths, with "." and ".." folded away: /etc/keldro/../keldro/bank
    // has the parent /etc/keldro.
    const bool forAll = fs::absolute(path_, unknown).lexically_normal().parent_path() ==
                        fs::path(keldro::SystemFile("/etc/keldro")).lexically_normal();
    const mode_t folderMode = forAll ? 0755 : 0700;
    int at = folder_.get();
    std::string atName = folderName_;
    keldro::Descriptor made;
    // The last entry is the file's name, so "a", "b", "bank" makes only a and b. Written as index
    // + 1 because missing_ is empty for an existing bank, where size() - 1 would wrap around.
    for (std::size_t index = 0; index + 1 < missing_.size(); ++index) {
        const std::string &part = missing_[index];
        atName = atName == "/" ? "/" + part : atName + "/" + part;
        if (::mkdirat(at, part.c_str(), folderMode) == 0) {
            // Whatever the umask: the mode asked for.
            [[maybe_unused]] const int changed = ::fchmodat(at, part.c_str(), folderMode, 0);
        } else if (errno != EEXIST) {
            throw CouldNotRun("cannot make folder " + atName + ": " + std::strerror(errno),
                              "append to a bank file in a folder you may write to");
        }
        // A folder that already existed, perhaps made by another append just now, is entered as
        // well, but O_NOFOLLOW with O_DIRECTORY refuses a link standing in its place.
        keldro::Descriptor next(
            ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            throw CouldNotRun("cannot enter folder " + atName + ": " + std::strerror(errno), "");
        }
        // made owns the handle that at only borrows, so it has to live until the last use of at,
        // at the end of the method.
        made = std::move(next);
        at = made.get();
    }
    const std::string name = old_ ? name_ : missing_.back();
    std::string temporary;
    keldro::Descriptor fd;
    for (int tries = 0; tries < 100 && !fd.valid(); ++tries) {
        temporary = TemporaryName(name);
        // O_EXCL makes a name already taken fail with EEXIST, which draws another name. Mode 0600
        // keeps the text from other users until the final mode is set.
        fd.reset(::openat(at, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) {
            break;
        }
    }
    if (!fd.valid()) {
        throw CouldNotRun("cannot write beside " + path_ + ": " + std::strerror(errno),
                          "append to a bank file in a folder you may write to");
    }
    const int folderFd = at;
    // Removes the temporary file and always throws. Callers build cause beforehand, so errno is
    // read before the close and unlink here can change it.
    const auto fail = [&](const std::string &cause, const std::string &fix) {
        fd.reset();
        ::unlinkat(folderFd, temporary.c_str(), 0);
        throw CouldNotRun(cause, fix);
    };
    // The file keeps its owner and mode, so the library trusts it as before.
    const mode_t mode = old_ ? old_->st_mode & 07777 : (forAll ? 0644 : 0600);
    if (::fchmod(fd.get(), mode) != 0 ||
        (old_ && (old_->st_uid != geteuid() || old_->st_gid != getegid()) &&
         ::fchown(fd.get(), old_->st_uid, old_->st_gid) != 0)) {
        fail("cannot give the new " + path_ +
                 " the owner and mode of the old: " + std::strerror(errno),
             "append as the file's owner or as root");
    }
    WriteAll(fd.get(), whole, [&](const std::string &why) {
        fail("cannot write " + temporary + " beside " + path_ + ": " + why, "");
    });
    fd.reset();
    if (old_) {
        // The rename swaps the file in one step, so a reader finds either the old bank or the
        // whole new one. Both names are taken in the same folder handle, which keeps them on one
        // file system, as rename requires.
        if (::renameat(at, temporary.c_str(), at, name.c_str()) != 0) {
            fail("cannot replace " + path_ + ": " + std::strerror(errno), "");
        }
        return true;
    }
    // A new file takes its name only if no other append made it meanwhile.
    if (::linkat(at, temporary.c_str(), at, name.c_str(), 0) != 0) {
        const int why = errno;
        ::unlinkat(at, temporary.c_str(), 0);
        if (why == EEXIST) {
            return false;
        }
        throw CouldNotRun("cannot make " + path_ + ": " + std::strerror(why), "");
    }
    ::unlinkat(at, temporary.c_str(), 0);
    return true;
}

} // namespace keldrocards
