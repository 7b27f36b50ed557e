// keldro-sim: drives the simulated KELDRO cards of a running program from
// another terminal, through the control socket the simulated library opens.
#include "Client.h"

// CLI11's string splitting, inlined here, trips GCC's -Wnull-dereference
// on std::vector's growth path: a false alarm inside the standard library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace keldrosim;

namespace {

// A card byte as Corvane shows it: one or two hexadecimal digits.
std::string ByteArgument(const std::string &text)
{
    // The prefix is taken off first so that the length test counts digits only. "7F" and "0x7F"
    // both become "0x7F", and a bare "0x" leaves nothing and is refused.
    const std::string digits =
        text.starts_with("0x") || text.starts_with("0X") ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        // Thrown from a subcommand's callback, this reaches CLI11_PARSE and is shown as a usage
        // error before any program is contacted.
        throw CLI::ValidationError("port byte", "'" + text + "' is not a hexadecimal byte");
    }
    return "0x" + digits;
}

// A status as Corvane shows it: hexadecimal, up to eight digits.
std::string HexArgument(const std::string &text)
{
    // Eight digits are the most a 32-bit status can have.
    const std::string digits =
        text.starts_with("0x") || text.starts_with("0X") ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw CLI::ValidationError("status", "'" + text + "' is not a hexadecimal number");
    }
    return "0x" + digits;
}

// Empty fields between tabs are kept, but getline yields nothing after a final tab: "a", tab, tab,
// "b" gives three fields, while "a", tab gives one.
std::vector<std::string> SplitTabs(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, '\t');) {
        fields.push_back(field);
    }
    return fields;
}

void PrintCards(const Reply &reply)
{
    // index, kind, device, base, name, state
    for (const std::string &line : reply.lines) {
        const std::vector<std::string> fields = SplitTabs(line);
        // A line of another shape is printed as it came, so nothing the program said is lost and
        // the indexing below stays in range.
        if (fields.size() != 6) {
            std::cout << line << "\n";
            continue;
        }
        std::printf("%3s  %-8s  %s  %s  %s\n     %s\n", fields[0].c_str(), fields[1].c_str(),
                    fields[2].c_str(), fields[3].c_str(), fields[4].c_str(), fields[5].c_str());
    }
}

void PrintLines(const Reply &reply)
{
    for (const std::string &line : reply.lines) {
        std::cout << line << "\n";
    }
}

void PrintSummary(const Reply &reply)
{
    if (!reply.summary.empty()) {
        std::cout << reply.summary << "\n";
    }
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Drives the simulated KELDRO cards of a running program (Corvane, a test) from "
                 "another terminal. Cards are numbered from 0 in the order the program lists "
                 "them.",
                 "keldro-sim"};
    // Exactly one subcommand must be given, so one callback decides what is done and the variables
    // below can be shared between subcommands.
    app.require_subcommand(1);
    app.footer("The program must run on the simulated libKELDRO.so with its control socket "
               "on (it is unless KELDRO_SIM_SOCKET=0). Exit status: 0 done, 1 refused by the "
               "program, 2 no program to talk to.\n");

    // 0 stands for "not given"; the check keeps a user from passing it.
    int pid = 0;
    app.add_option("--pid", pid, "Process id of the program, when several run")
        ->check(CLI::PositiveNumber);

    // The callbacks run during parsing and only note what to do: the request line, and how to
    // print its reply. Nothing is sent until parsing has succeeded. They capture these locals by
    // reference, so the locals must outlive CLI11_PARSE.
    std::string request;
    // Subcommands whose reply carries data lines replace this; the others print just the summary.
    void (*print)(const Reply &) = PrintSummary;
    bool listPrograms = false;

    app.add_subcommand("programs", "List the running programs that can be driven")->callback([&] {
        listPrograms = true;
    });

    app.add_subcommand("list", "List the cards and their state")->callback([&] {
        request = "CARDS";
        print = PrintCards;
    });

    int card = 0;
    auto *raise = app.add_subcommand(
        "raise", "Raise interrupts on a card: a count at once, or a rate for a while");
    raise->add_option("card", card, "Card number")->required()->check(CLI::NonNegativeNumber);
    unsigned count = 0;
    double rate = 0.0;
    double seconds = 0.0;
    // The range ends at the largest 32-bit unsigned value and leaves out 0, so a given count
    // always raises something.
    auto *countOption = raise->add_option("count", count, "Interrupts to raise at once")
                            ->check(CLI::Range(1u, 4294967295u));
    auto *rateOption = raise->add_option("--rate", rate, "Interrupts per second (0 stops)")
                           ->check(CLI::Range(0.0, 1e6))
                           ->excludes(countOption);
    // The lower bound is above 0, which lets seconds == 0.0 mean that --for was not given.
    raise->add_option("--for", seconds, "Seconds the rate lasts (default: until stopped)")
        ->check(CLI::Range(0.001, 86400.0))
        ->needs(rateOption);
    raise->callback([&] {
        // The options are asked whether they were given, not the variables for their values,
        // because a rate of 0 is a real request: it stops a running rate.
        if (countOption->count() == 0 && rateOption->count() == 0) {
            throw CLI::ValidationError("raise", "give a count or --rate");
        }
        // "raise 2 5" becomes "RAISE 2 5", and "raise 2 --rate 50 --for 3" becomes "RATE 2 50 3".
        // Without --for the last field is left out.
        request = countOption->count() != 0
                      ? "RAISE " + std::to_string(card) + " " + std::to_string(count)
                      : "RATE " + std::to_string(card) + " " + CLI::detail::to_string(rate) +
                            (seconds > 0.0 ? " " + CLI::detail::to_string(seconds) : "");
    });

    auto *cos = app.add_subcommand(
        "cos", "Set the inputs of a change-of-state card's port group; raises one interrupt");
    cos->add_option("card", card, "Card number")->required()->check(CLI::NonNegativeNumber);
    unsigned group = 0;
    cos->add_option("group", group, "Port group, from 0")->required();
    std::vector<std::string> ports;
    // Exactly three values are taken, so the request has a byte for each port and none can be
    // omitted.
    cos->add_option("ports", ports, "Ports A, B and C: hexadecimal bytes")->required()->expected(3);
    cos->callback([&] {
        // "cos 1 0 ff 0 0x3C" becomes "COS 1 0 0xff 0x0 0x3C". A bad byte throws halfway through,
        // which leaves a partial request that is never sent.
        request = "COS " + std::to_string(card) + " " + std::to_string(group);
        for (const std::string &port : ports) {
            request += " " + ByteArgument(port);
        }
    });

    auto *fault = app.add_subcommand(
        "fault", "Make the card's pending wait, or its next one, fail with an error code");
    fault->add_option("card", card, "Card number")->required()->check(CLI::NonNegativeNumber);
    unsigned code = 0;
    fault->add_option("code", code, "The error code the wait leaves (e.g. 5, EIO)")
        ->required()
        ->check(CLI::Range(1u, 4294967295u));
    // The code travels as a plain decimal number, unlike port bytes and statuses, which are sent
    // with 0x.
    fault->callback(
        [&] { request = "FAULT " + std::to_string(card) + " " + std::to_string(code); });

    // Shared by storm and refuse-abort. IsMember limits it to the two words, so it goes into the
    // request unchanged.
    std::string onOff;
    auto *storm = app.add_subcommand(
        "storm", "Interrupt storm: every wait returns at once, without limit, until off");
    storm->add_option("card", card, "Card number")->required()->check(CLI::NonNegativeNumber);
    storm->add_option("state", onOff, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
    storm->callback([&] { request = "STORM " + std::to_string(card) + " " + onOff; });

    auto *refuse = app.add_subcommand(
        "refuse-abort", "Make AbortRequest on the card fail and leave its wait pending");
    refuse->add_option("card", card, "Card number")->required()->check(CLI::NonNegativeNumber);
    refuse->add_option("state", onOff, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    refuse->callback([&] { request = "REFUSE-ABORT " + std::to_string(card) + " " + onOff; });

    auto *watchdog = app.add_subcommand(
        "watchdog", "Change a watchdog card while it runs: temperature, status, or expire now");
    watchdog->add_option("card", card, "Card number")->required()->check(CLI::NonNegativeNumber);
    std::string temperature;
    std::string status;
    bool expire = false;
    // Kept as text and passed on as typed, since it may be a word as well as a number; the program
    // judges it.
    auto *temperatureOption =
        watchdog->add_option("--temp", temperature, "Degrees Celsius the sensor reads, or none");
    auto *statusOption = watchdog
                             ->add_option("--status", status,
                                          "Status WDGReadStatus answers (hexadecimal), or auto "
                                          "for the card's own")
                             ->excludes(temperatureOption);
    // The exclusions leave at most one of the three options set, so the order of the tests in the
    // callback does not decide between them.
    watchdog->add_flag("--expire", expire, "Expire the running watchdog now, as its timeout would")
        ->excludes(temperatureOption)
        ->excludes(statusOption);
    watchdog->callback([&] {
        const std::string prefix = "WATCHDOG " + std::to_string(card);
        if (expire) {
            request = prefix + " EXPIRE";
        } else if (temperatureOption->count() != 0) {
            request = prefix + " TEMP " + temperature;
        } else if (statusOption->count() != 0) {
            // "auto" must skip HexArgument, which would refuse it. A status of 41 is sent as
            // "STATUS 0x41".
            request = prefix + " STATUS " + (status == "auto" ? status : HexArgument(status));
        } else {
            throw CLI::ValidationError("watchdog", "give --temp, --status or --expire");
        }
    });

    auto *journal = app.add_subcommand("journal", "Print the KELDRO calls the program made");
    unsigned last = 0;
    bool clear = false;
    journal->add_option("--last", last, "Only the most recent calls");
    journal->add_flag("--clear", clear, "Empty the journal instead");
    journal->callback([&] {
        // --clear wins over --last. It returns before print is changed, so the reply's summary is
        // shown.
        if (clear) {
            request = "CLEAR-JOURNAL";
            return;
        }
        // Without a number the request sets no limit; "--last 0" has the same effect as leaving it
        // out.
        request = last > 0 ? "JOURNAL " + std::to_string(last) : "JOURNAL";
        print = PrintLines;
    });

    // On a usage error or --help this macro prints the text and returns from main, so the code
    // below sees only a complete request.
    CLI11_PARSE(app, argc, argv);

    try {
        // Listing skips ChooseProgram, which would treat several programs as an error. An empty
        // list prints nothing and still ends with 0.
        if (listPrograms) {
            for (const Program &program : FindPrograms()) {
                std::cout << program.pid << "  " << program.name << "\n";
            }
            return 0;
        }
        const Program program = ChooseProgram(pid > 0 ? std::optional<pid_t>(pid) : std::nullopt);
        // Ask throws for an ERROR answer, so print sees only replies that ended in OK.
        print(Ask(program.pid, request));
        return 0;
    } catch (const ToolError &error) {
        // Messages go to stderr, which keeps stdout clean for scripts, and the error itself
        // carries the exit status: 1 when refused, 2 when no program could be reached.
        std::cerr << "keldro-sim: " << error.what() << "\n";
        return error.status;
    }
}
