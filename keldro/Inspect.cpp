// The top level's part of Inspect.h; each part describes its own cards.
#include "Inspect.h"

#include "SysfsText.h"
#include "SystemRoot.h"

namespace keldro {

std::string SystemFile(std::string_view absolute)
{
    return SystemPath(absolute);
}

std::optional<std::vector<std::string>> ReadSysfsLines(const std::string &path)
{
    return ReadTextLines(path);
}

std::optional<std::string> ReadSysfsLine(const std::string &path)
{
    return ReadFirstLine(path);
}

std::string BankRegion::Text() const
{
    switch (kind) {
    case Kind::FirstIo:
        return "io";
    case Kind::Numbered:
        return "bar" + std::to_string(bar);
    case Kind::None:
        break;
    }
    return "none";
}

} // namespace keldro
