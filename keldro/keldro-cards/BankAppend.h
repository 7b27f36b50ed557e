// The bank file that draft --append changes: found by the library's path
// walk, so under the library's rules, locked against other appends, read
// once, and replaced by a file written beside it.
#pragma once

#include "BankView.h"

#include <keldro/Descriptor.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace keldrocards {

// Under sudo, into a folder of the user who ran it: that user's rules and
// that user's files. SUDO_UID is only a variable, so it counts only when
// that user owns the nearest folder of the path that exists.
class ActingUser
{
public:
    explicit ActingUser(const std::string &path);
    ~ActingUser();
    ActingUser(const ActingUser &) = delete;
    ActingUser &operator=(const ActingUser &) = delete;

    bool switched() const { return switched_; }
    uid_t uid() const { return uid_; }

private:
    bool switched_ = false;
    uid_t uid_;
    gid_t savedGid_ = 0;
    std::vector<gid_t> savedGroups_;
};

class BankAppend
{
public:
    // Follows links (the file linked to is the one changed), takes the
    // lock and reads the bank, checked by the library. Throws CouldNotRun
    // for a bank it cannot read, that the library refuses, or that has
    // other hard links (replacing it would split them).
    explicit BankAppend(std::string path);
    BankAppend(const BankAppend &) = delete;
    BankAppend &operator=(const BankAppend &) = delete;

    const std::optional<Bank> &bank() const { return bank_; } // nothing: no file yet
    const std::string &text() const { return text_; }

    // Checks whole with the library, then puts it in the file's place (for
    // a new file, with the folders missing on its way). False when a file
    // appeared there since it was found missing: draft again on it.
    // Throws CouldNotRun, having changed nothing.
    bool Replace(const std::string &whole);

private:
    ActingUser user_; // first made, last undone
    std::string path_;
    keldro::Descriptor folder_; // where the file is, or the walk stopped
    std::string folderName_;
    std::vector<std::string> missing_; // for a new file: folders, then its name
    std::string name_;                 // the file's name in folder_
    keldro::Descriptor file_;          // the bank read, holding the lock
    std::optional<struct stat> old_;
    std::optional<std::string> untrusted_;
    std::optional<Bank> bank_;
    std::string text_;
};

} // namespace keldrocards
