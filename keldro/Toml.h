// toml++, as every TOML reader here includes it. Its internal checks stay
// live in every build and throw TomlFault, so a reader reports a file the
// parser cannot cope with like any other bad file. Under NDEBUG they would
// be assumptions the optimiser builds on, and a malformed file would reach
// undefined behaviour; as plain assertions they would abort the program.
// Include this rather than <toml++/toml.h>: the headers are inline, and
// every unit of a program must see them configured alike.
#pragma once

#include "Control.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace keldro {

// A check inside the TOML parser failed: the text is not TOML it can read.
class TomlFault : public std::logic_error
{
public:
    using std::logic_error::logic_error;
};

} // namespace keldro

#ifdef NDEBUG
#define KELDRO_TOML_HAD_NDEBUG
#undef NDEBUG
#endif
// In the few noexcept accessors whose checks are the caller's duty, the
// throw ends the program as the assertion would have.
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wexceptions"
#else
#pragma GCC diagnostic ignored "-Wterminate"
#endif
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : throw ::keldro::TomlFault(#expr))
#include <toml++/toml.h>
#pragma GCC diagnostic pop
#ifdef KELDRO_TOML_HAD_NDEBUG
#define NDEBUG
#undef KELDRO_TOML_HAD_NDEBUG
#endif

namespace keldro {

// The text with no character that toml++ 3.3 cannot classify without
// undefined behaviour, and the same value: non-ASCII characters in strings
// become \U escapes (a literal string that holds one becomes a basic
// string), in comments and outside strings '?' (a fault there either way,
// which the parser reports at the same line). Line breaks stay where they
// are, so every line number holds.
KELDRO_API std::string ParsableToml(std::string_view text);

} // namespace keldro
