// Text that toml++ 3.3 parses without undefined behaviour. It reaches
// __builtin_unreachable when it asks whether a character from most of
// U+00A1 to U+0499, U+2CEE to U+30E7 or U+FB06 to U+FEFE is whitespace,
// which it asks wherever it is not sure it is inside a string: a file that
// goes wrong can put it there anywhere. So the text handed to it holds no
// such character at all, as it stands: where one was in a string it is an
// escape of the same value, in a comment or outside strings '?'. Only a
// malformed byte stays, which its UTF-8 check refuses before any such
// question.
#include "Toml.h"

#include "Text.h"

#include <algorithm>
#include <cstdio>

namespace keldro {
namespace {

bool Ascii(char c)
{
    return static_cast<unsigned char>(c) < 0x80;
}

// The length of the character at the front; 1 for a malformed byte.
std::size_t CharacterLength(std::string_view text)
{
    return DecodeOne(text).length;
}

// One character of a string's content as a basic string holds it: a valid
// non-ASCII character as a \U escape, a malformed byte as it is.
void AppendCharacter(std::string &out, std::string_view text, std::size_t &i)
{
    const Decoded one = DecodeOne(text.substr(i));
    if (one.codePoint == 0xFFFD && one.length == 1) {
        out += text[i++];
        return;
    }
    char escape[11];
    std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(one.codePoint));
    out += escape;
    i += one.length;
}

// A literal string as a basic one of the same value, once it holds
// non-ASCII characters: a literal string has no escapes to give them.
void AppendAsBasic(std::string &out, std::string_view content)
{
    for (std::size_t i = 0; i < content.size();) {
        const char c = content[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
            ++i;
        } else if (!Ascii(c)) {
            AppendCharacter(out, content, i);
        } else {
            out += c;
            ++i;
        }
    }
}

bool AllAscii(std::string_view text)
{
    return std::ranges::all_of(text, Ascii);
}

// The literal string opened at text[i]: copied, or written as a basic
// string when it holds non-ASCII characters. Returns where it ends.
std::size_t Literal(std::string_view text, std::size_t i, std::string &out)
{
    const bool multiLine = text.substr(i, 3) == "'''";
    const std::string_view quote = multiLine ? "'''" : "'";
    const std::size_t begin = i + quote.size();
    std::size_t end = multiLine ? text.find("'''", begin) : text.find_first_of("'\n", begin);
    if (end == std::string_view::npos) {
        end = text.size();
    }
    const bool closed = end < text.size() && text[end] == '\'';
    // Up to two quotes before the closing three belong to the content.
    std::size_t after = closed ? end + 1 : end;
    if (multiLine && closed) {
        after = std::min(text.find_first_not_of('\'', end), text.size());
        end = after - 3;
    }
    const std::string_view content = text.substr(begin, end - begin);
    if (AllAscii(content)) {
        out.append(text.substr(i, after - i));
        return after;
    }
    if (multiLine && closed && after - end > 5) {
        // Too many quotes: a fault either way, which stays one.
        out.append(quote);
        for (const char c : content) {
            out += Ascii(c) ? c : '?';
        }
        out.append(text.substr(end, after - end));
        return after;
    }
    const std::string_view basic = multiLine ? "\"\"\"" : "\"";
    out.append(basic);
    AppendAsBasic(out, content);
    if (closed) {
        out.append(basic);
    }
    return after;
}

} // namespace

std::string ParsableToml(std::string_view text)
{
    enum class In { Code, Comment, Basic, MultiLineBasic };
    In in = In::Code;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (in) {
        case In::Code:
        case In::Comment:
            if (!Ascii(c)) {
                out += '?';
                ++i;
                continue;
            }
            if (in == In::Comment) {
                in = c == '\n' ? In::Code : in;
            } else if (c == '#') {
                in = In::Comment;
            } else if (c == '\'') {
                i = Literal(text, i, out);
                continue;
            } else if (c == '"') {
                if (text.substr(i, 3) == "\"\"\"") {
                    out += "\"\"\"";
                    i += 3;
                    in = In::MultiLineBasic;
                    continue;
                }
                in = In::Basic;
            }
            break;
        case In::Basic:
        case In::MultiLineBasic:
            if (c == '\\' && i + 1 < text.size()) {
                // An escape: a non-ASCII character after the backslash is a
                // bad escape, and stays one.
                out += c;
                if (Ascii(text[i + 1])) {
                    out += text[i + 1];
                    i += 2;
                } else {
                    out += '?';
                    i += 1 + CharacterLength(text.substr(i + 1));
                }
                continue;
            }
            if (in == In::MultiLineBasic && text.substr(i, 3) == "\"\"\"") {
                // The closing quotes, with up to two of the content's.
                const std::size_t end = std::min(text.find_first_not_of('"', i), text.size());
                out.append(text.substr(i, end - i));
                i = end;
                in = In::Code;
                continue;
            }
            if (in == In::Basic && (c == '"' || c == '\n')) {
                in = In::Code;
            } else if (!Ascii(c)) {
                AppendCharacter(out, text, i);
                continue;
            }
            break;
        }
        out += c;
        ++i;
    }
    return out;
}

} // namespace keldro
