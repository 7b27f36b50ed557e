// Text that toml++ 3.3 parses without undefined behaviour. It reaches
// __builtin_unreachable when it asks whether certain non-ASCII characters
// are whitespace: outside strings and comments, and in a multi-line basic
// string after a line-ending backslash.
#include "Toml.h"

#include "Text.h"

#include <algorithm>
#include <cstdio>

namespace keldro {

std::string ParsableToml(std::string_view text)
{
    enum class In { Code, Comment, Basic, MultiLineBasic, Literal, MultiLineLiteral };
    In in = In::Code;
    std::string out;
    out.reserve(text.size());
    // Copies a run of quotes that ends a multi-line string.
    auto closeRun = [&](std::size_t &i, char quote) {
        const std::size_t end = std::min(text.find_first_not_of(quote, i), text.size());
        out.append(text.substr(i, end - i));
        i = end;
        in = In::Code;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const bool ascii = static_cast<unsigned char>(c) < 0x80;
        switch (in) {
        case In::Code:
            if (!ascii) {
                out += '?';
                ++i;
                continue;
            }
            if (c == '#') {
                in = In::Comment;
            } else if (c == '"' || c == '\'') {
                const bool basic = c == '"';
                if (text.substr(i, 3) == std::string(3, c)) {
                    out.append(3, c);
                    i += 3;
                    in = basic ? In::MultiLineBasic : In::MultiLineLiteral;
                    continue;
                }
                in = basic ? In::Basic : In::Literal;
            }
            break;
        case In::Comment:
            in = c == '\n' ? In::Code : in;
            break;
        case In::Literal:
            in = c == '\'' || c == '\n' ? In::Code : in;
            break;
        case In::MultiLineLiteral:
            if (text.substr(i, 3) == "'''") {
                closeRun(i, '\'');
                continue;
            }
            break;
        case In::Basic:
        case In::MultiLineBasic:
            if (c == '\\' && i + 1 < text.size()) {
                // An escape: a non-ASCII character after the backslash is a
                // bad escape, and stays one.
                out += c;
                const bool nextAscii = static_cast<unsigned char>(text[i + 1]) < 0x80;
                out += nextAscii ? text[i + 1] : '?';
                i += 2;
                continue;
            }
            if (in == In::MultiLineBasic && text.substr(i, 3) == "\"\"\"") {
                closeRun(i, '"');
                continue;
            }
            if (in == In::Basic && (c == '"' || c == '\n')) {
                in = In::Code;
            } else if (!ascii) {
                const Decoded one = DecodeOne(text.substr(i));
                if (one.codePoint != 0xFFFD || one.length != 1) {
                    char escape[11];
                    std::snprintf(escape, sizeof escape, "\\U%08X",
                                  static_cast<unsigned>(one.codePoint));
                    out += escape;
                    i += one.length;
                    continue;
                }
            }
            break;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace keldro
