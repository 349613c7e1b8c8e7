#pragma once

#include <string>
#include <string_view>

namespace quon {

// Masks secrets in free text before it is written anywhere. The rules run in this order, each
// replacing every match:
//  1. "bearer" (any case), white space, then a token of 8+ characters from [A-Za-z0-9._-]:
//     the token becomes "[REDACTED]".
//  2. A whole word "sk-" followed by 10+ characters from [A-Za-z0-9_-] (the secret-key form used
//     by the large AI API vendors) becomes "[REDACTED_KEY]".
//  3. A whole word "AIza" followed by 16+ characters from [A-Za-z0-9_-] (the API-key form of the
//     big cloud vendor's keys) becomes "[REDACTED_KEY]".
//  4. Case-insensitively, "api key" (api, optional "_" or "-", key), "token", "secret" or
//     "password", optional white space, "=" or ":", optional white space, then a run of
//     characters other than white space, ",", ";", '"' and '\'': the run becomes "[REDACTED]".
//
// The rules are hand-written scanners rather than regular expressions: std::regex recurses per
// character and can exhaust the stack on long messages, and logging must never crash.
std::string redactSecrets(std::string_view text);

} // namespace quon
