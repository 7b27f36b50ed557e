// read and write: one register of a card, as the window's register panel
// reads and writes it.
#include "CallOptions.h"
#include "CardCalls.h"

#include <iostream>

namespace keldrocards {
namespace {

// CLI11 fills this while parsing and the command callbacks read it afterwards; read and write each
// get their own instance. card and offset stay text here and are resolved only when the command
// runs.
struct RegisterOptions
{
    std::string card;
    std::string offset;
    unsigned width = 32;
    uint8_t bar = 0; // 0: the port registers
    std::string journal;
    bool json = false;

    // With bar at 0, access.bar is left as RegisterAccess initialises it, which selects the port
    // registers.
    RegisterAccess Access() const
    {
        RegisterAccess access;
        access.widthBits = width;
        if (bar != 0) {
            access.bar = bar;
        }
        return access;
    }
};

// Positional arguments are taken in the order they are added, so the value that write adds after
// this call comes behind offset on the command line.
void AddRegisterOptions(CLI::App &command, RegisterOptions &options)
{
    AddCardArgument(command, options.card);
    command
        .add_option("offset", options.offset, "Offset, hexadecimal as in the window (0x optional)")
        ->required();
    // OffsetArgument divides by width / 8, so a width below 8 must not get through: it would make
    // that divisor zero.
    command.add_option("--width", options.width, "Access width in bits (default 32)")
        ->check(CLI::IsMember({8u, 16u, 32u}));
    command
        .add_option("--bar", options.bar,
                    "BAR 1, 2 or 3 in the BAR edition's sense (InBAR*/OutBAR*); without it the "
                    "port registers (RelInPort*/RelOutPort*)")
        ->check(CLI::Range(1, 3));
    AddJournalOption(command, options.journal);
    AddJsonFlag(command, options.json);
}

// what names the argument in both the message and the hint, so one function serves offsets and
// values. Unreadable text throws rather than yielding 0, which is a valid offset and value.
uint32_t HexArgument(const std::string &text, const char *what)
{
    const std::optional<uint32_t> value = ParseHex(text);
    if (!value) {
        throw CouldNotRun("'" + text + "' is not a valid " + what,
                          std::string("give the ") + what +
                              " in hexadecimal, up to 8 significant digits, 0x optional");
    }
    return *value;
}

// The window offers 16-bit accesses at even offsets only, 32-bit ones at
// multiples of 4.
uint32_t OffsetArgument(const RegisterOptions &options)
{
    const uint32_t offset = HexArgument(options.offset, "offset");
    // Width 32 gives 4 bytes, so offset 6 is refused (6 % 4 = 2), while width 16 gives 2 and
    // accepts it. Width 8 accepts every offset.
    const uint32_t bytes = options.width / 8;
    if (offset % bytes != 0) {
        throw CouldNotRun("offset " + Hex(offset, 2) + " is not a multiple of " +
                              std::to_string(bytes) + " for a " + std::to_string(options.width) +
                              "-bit access",
                          "align the offset to the width, or use a narrower --width");
    }
    return offset;
}

// The fields that read and write have in common; each caller adds its own to the object. offset
// goes out as a number, not hexadecimal text, and bar is null for the port registers.
nlohmann::json AccessJson(const CardRef &card, const RegisterOptions &options, uint32_t offset)
{
    return {{"card", card.index},
            {"name", card.name},
            {"offset", offset},
            {"width", options.width},
            {"bar", options.bar == 0 ? nlohmann::json() : nlohmann::json(options.bar)}};
}

Exit Read(const RegisterOptions &options)
{
    JournalKeeper keeper(options.journal);
    const CardRef card = FindCard(options.card);
    const uint32_t offset = OffsetArgument(options);
    // Set up before the register access and asked right after it, so a fault throws before any
    // value is printed.
    const FaultWatch faults;
    const uint32_t value = ReadRegister(card.index, options.Access(), offset);
    faults.ThrowIfAny(card);
    if (options.json) {
        nlohmann::json line = AccessJson(card, options, offset);
        line["value"] = value;
        line["text"] = RegisterText(value, options.width);
        PrintJsonLine(line);
    } else {
        std::cout << RegisterText(value, options.width) << std::endl;
    }
    return Exit::Ok;
}

// Card, offset and value are all settled before WriteRegister is called, so a bad argument leaves
// the register untouched.
Exit Write(const RegisterOptions &options, const std::string &valueText, bool verify)
{
    JournalKeeper keeper(options.journal);
    const CardRef card = FindCard(options.card);
    const uint32_t offset = OffsetArgument(options);
    // As the window: the value is cut to the width before it is written.
    const uint32_t value = Limited(HexArgument(valueText, "value"), options.width);
    const FaultWatch faults;
    const bool landed = WriteRegister(card.index, options.Access(), offset, value);
    // Stays empty when no read back was asked for or the write did not land, which keeps "not
    // read" apart from a register that reads 0.
    std::optional<uint32_t> readBack;
    if (landed && verify) {
        readBack = ReadRegister(card.index, options.Access(), offset);
    }
    // Covers the write and the read back together. When it throws, no result is printed, although
    // the write may already have taken effect.
    faults.ThrowIfAny(card);

    // True when --verify was not given. The comparison uses the cut value: 1ff at width 8 is
    // written as ff, so reading back ff counts as verified.
    const bool verified = !verify || (readBack && *readBack == value);
    // Printed ahead of the failure checks below, so a failed write still leaves its JSON record on
    // stdout, with the explanation on stderr.
    if (options.json) {
        nlohmann::json line = AccessJson(card, options, offset);
        line["value"] = value;
        line["text"] = RegisterText(value, options.width);
        line["written"] = landed;
        if (verify) {
            line["read_back"] = readBack ? nlohmann::json(*readBack) : nlohmann::json();
            line["verified"] = verified;
        }
        PrintJsonLine(line);
    }
    const std::string where = "card " + std::to_string(card.index) + " offset " + Hex(offset, 2) +
                              " (" + options.Access().Function(true) + ")";
    // Must come before the verified check: once the write has landed, verified can be false only
    // if readBack holds a value, which makes the dereference below valid.
    if (!landed) {
        std::cerr << "keldro-cards: the write of " << RegisterText(value, options.width)
                  << " reached no register at " << where << "\n";
        return Exit::Failed;
    }
    if (!verified) {
        std::cerr << "keldro-cards: wrote " << RegisterText(value, options.width) << " at " << where
                  << ", read back " << RegisterText(*readBack, options.width) << "\n";
        return Exit::Failed;
    }
    return Exit::Ok;
}

} // namespace

// The callbacks keep a reference to exit and set it when their command is parsed, so it must
// outlive the parsing of app.
void AddRegisterCommands(CLI::App &app, Exit &exit)
{
    // The options live as long as the app: CLI11 fills them while parsing.
    auto read = std::make_shared<RegisterOptions>();
    CLI::App *readCommand = app.add_subcommand(
        "read", "Read one register of a card and print it as the window shows it");
    AddRegisterOptions(*readCommand, *read);
    readCommand->callback([read, &exit] { exit = Read(*read); });

    auto write = std::make_shared<RegisterOptions>();
    // Kept outside RegisterOptions because only write takes a value and --verify.
    auto value = std::make_shared<std::string>();
    auto verify = std::make_shared<bool>(false);
    CLI::App *writeCommand = app.add_subcommand(
        "write", "Write one register of a card; with --verify read it back and compare");
    AddRegisterOptions(*writeCommand, *write);
    writeCommand->add_option("value", *value, "Value, hexadecimal (cut to the width)")->required();
    writeCommand->add_flag("--verify", *verify,
                           "Read the register back and fail (exit 1) when it differs");
    writeCommand->callback(
        [write, value, verify, &exit] { exit = Write(*write, *value, *verify); });
}

} // namespace keldrocards
