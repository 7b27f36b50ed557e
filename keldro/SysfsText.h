// Reading the small text files of sysfs and securityfs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace keldro {

// The file's lines without their line ends; nothing when it cannot be opened.
std::optional<std::vector<std::string>> ReadTextLines(const std::string &path);

// Its first line; nothing when it cannot be opened or is empty.
std::optional<std::string> ReadFirstLine(const std::string &path);

} // namespace keldro
