/*
 * Reads small text files whole, splitting them at newlines; the first-line reader is built on the
 * whole-file reader, so it answers nothing both for a file that cannot be opened and for an empty
 * one.
 */
#include "SysfsText.h"

#include <fstream>

namespace keldro {

std::optional<std::vector<std::string>> ReadTextLines(const std::string &path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(std::move(line));
    }
    return lines;
}

std::optional<std::string> ReadFirstLine(const std::string &path)
{
    auto lines = ReadTextLines(path);
    if (!lines || lines->empty()) {
        return std::nullopt;
    }
    return std::move(lines->front());
}

} // namespace keldro
