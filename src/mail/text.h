// Small text checks shared by the Mail commands.
#pragma once

#include <string>
#include <string_view>

namespace qel::mail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);

// True for an empty text or one made only of Unicode white space (the ASCII
// space characters, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000). Expects valid UTF-8.
bool blank(std::string_view s);

}  // namespace qel::mail
