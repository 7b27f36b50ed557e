/*
 * Turns a device identifier into the port-group count, watchdog flag and closing note of a card's
 * record, and picks the introduction to match. KindOfDevice searches a constant table; FormCreate
 * passes the resulting PPIs and IsWDG to Introduction and appends the note to the text it returns.
 */
#include "CardKinds.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr const char *UnmaskNote = "NOTE: This sample does not enable IRQs.  Please unmask CoS IRQs "
                                   "(by writing to +B).  Refer to the manual for details.";
constexpr const char *ManualNote =
    "NOTE: This sample does not enable IRQs.  Please enable as described in the manual.";

struct KindRow
{
    std::vector<uint32_t> DeviceIds;
    CardKind Kind;
};

// An identifier must stand in one row only, since the first matching row wins. The vectors are
// filled during static initialisation, so KindOfDevice must not be called from another file's
// static initialisers.
const std::array<KindRow, 6> KindTable{{
    {{0x4A10, 0x4A13, 0x4A14, 0x4A16, 0x4A17, 0x5B10, 0x9C21}, {1, false, UnmaskNote}},
    {{0x4A20, 0x4A21, 0x6D07, 0x9C14}, {2, false, UnmaskNote}},
    {{0x4A2A}, {3, false, ManualNote}},
    {{0x4A31}, {4, false, ManualNote}},
    {{0x4A39}, {5, false, ManualNote}},
    {{0x3D80, 0x3E80, 0x3F80, 0x3F81}, {0, true, ""}},
}};

} // namespace

// An identifier found in no row gets the default kind: no port groups, no watchdog, an empty note,
// and so the generic introduction. 0x4A20 is found in the second row and yields 2 port groups.
CardKind KindOfDevice(uint32_t deviceId)
{
    for (const KindRow &row : KindTable) {
        if (std::ranges::find(row.DeviceIds, deviceId) != row.DeviceIds.end())
            return row.Kind;
    }
    return {};
}

// Each text ends in a blank line, so the note that FormCreate appends starts a paragraph of its
// own.
QString Introduction(uint32_t PPIs, bool IsWDG)
{
    if (PPIs != 0) {
        return QStringLiteral(
            "KELDRO provides generic IRQ-handling functions for all cards and special "
            "IRQ-handling functions for COS cards like this one.\r\n\r\nClick \"Detect Generic "
            "IRQs\" to handle IRQs generically for the card selected above, or \"Detect COS "
            "IRQs\" to handle IRQs for the card selected above by updating COS data.\r\n\r\n");
    }
    if (IsWDG) {
        return QStringLiteral(
            "KELDRO provides generic IRQ-handling functions for all cards and special functions "
            "for watchdog cards like this one.\r\n\r\nClick \"Detect Generic IRQs\" to handle "
            "IRQs generically for the card selected above, or \"Handle Watchdog IRQ\" to handle "
            "the next IRQ for the card selected above with the selected action.\r\n\r\nYou can "
            "also click \"Test Watchdog Timing\" to set the watchdog timer, pet it a few times, "
            "then let it time out, \"Read Temp\" to read the temperature(if installed), \"Read "
            "Status\" to read the card's status byte, or \"Reboot\" to quickly reboot your "
            "computer.\r\n\r\n");
    }
    return QStringLiteral("KELDRO provides generic IRQ-handling functions for all cards.\r\n\r\n"
                          "Click \"Detect Generic IRQs\" to handle IRQs for the card selected "
                          "above.\r\n\r\n");
}
