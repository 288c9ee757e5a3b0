#pragma once
// Opening a web address in the user's browser, outside the program.

#include "desktop/command_call.hpp"

namespace zdz::shell {

// Synchronous, any window. Argument `url` (text). Answers null once the normalised
// https address has been handed to the system's opener (without waiting for the
// browser); otherwise the URL parser's sentence, "Only https links can be opened
// externally.", or the opener's sentence.
desktop::Reply native_open_external(desktop::CommandCall& call);

}  // namespace zdz::shell
