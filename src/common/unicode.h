// UTF-8 text checks shared by the subsystems: well-formedness, and white
// space as Unicode defines it (what a trim removes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::unicode {

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], with its
// code point in `out`; 0 for an overlong form, a surrogate, a value above
// U+10FFFF or a cut-off sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out);

// Well-formed UTF-8 throughout.
bool validUtf8(std::string_view s);

// Unicode white space: the ASCII space characters, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool space(char32_t c);

// True for an empty text or one made only of white space; false for one
// that is not well-formed UTF-8.
bool blank(std::string_view s);

// `s` without the white space at either end; a sequence that is not
// well-formed stops the trim on its side.
std::string_view trimSpace(std::string_view s);

// The same text in UTF-16 (the form Windows system calls take), or nullopt
// when `s` is not well-formed UTF-8.
std::optional<std::u16string> toUtf16(std::string_view s);
// UTF-16 text in UTF-8, or nullopt when it holds an unpaired surrogate.
std::optional<std::string> fromUtf16(std::u16string_view s);

}  // namespace qel::unicode
