// Helpers shared by the Windows files: text in the system's UTF-16 form and
// system error codes in words. Included only by *_win.cc files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::windows {

// UTF-8 to the system's wide form; nullopt when the text is not well-formed
// UTF-8 or holds a NUL (which would silently end a name early).
std::optional<std::wstring> wide(std::string_view text);
// The system's wide form to UTF-8; nullopt for an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view text);
// The same, with U+FFFD in place of what cannot be converted.
std::string narrowLossy(std::wstring_view text);
// A system error code in words ("the pipe is being closed"): first letter
// in lower case, no final period.
std::string errorText(unsigned long code);

// One argument of a command line, written so that CommandLineToArgvW and
// the C runtime read it back unchanged: quoted when it is empty or holds
// white space or a quote; inside the quotes a quote is preceded by a
// backslash, and the backslashes before a quote or before the closing quote
// are doubled.
std::wstring quoteArgument(std::wstring_view arg);

// A whole command line split into words as CommandLineToArgvW splits it, the
// program name first (without shell32, which the program would otherwise
// load at every start for this one call). The program name ends at the next
// quote when it begins with one, else at the first space or tab, and is
// taken without any other rule. In the words after it, spaces and tabs
// outside quotes separate words; a quote preceded by an odd number of
// backslashes is a literal quote, and the backslashes before any quote count
// half; other backslashes are literal; a run of quotes toggles the quoting
// once per quote, except that every third quote of the run (counting the
// one that opened the quoting) is a literal quote and leaves it closed.
// An empty line gives no words at all (CommandLineToArgvW then names the
// executable, which nobody here reads).
std::vector<std::wstring> splitCommandLine(std::wstring_view line);

// The program's own environment with `set` set or replaced (a later setting
// of a name wins), as the block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT: entries sorted by name without regard to letter
// case, each ended by a NUL, and one more NUL at the end. Names match without
// regard to letter case. Nullopt when a name or value cannot be converted, or
// a name is empty or holds "=".
// The user the process runs as, in its text form ("S-1-5-21-..."), read
// from the process token once; empty when it cannot be read.
const std::wstring& currentUserSid();

std::optional<std::wstring> environmentBlock(const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace qel::windows
