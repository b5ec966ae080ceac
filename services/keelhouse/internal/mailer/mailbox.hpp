#pragma once
// The text rules of outgoing mail: e-mail mailboxes in the RFC 5322 sense and display texts.
// Pure functions; thread-safe.

#include <cstddef>
#include <string_view>

namespace keelhouse::mailer {

enum class MailboxForm {
  kBareAddress,      // "ann@example.com" and nothing else: no name, brackets or blanks
  kWithDisplayName,  // also "Ann <ann@example.com>" (and a bare address)
};

// False for an empty value, one holding a carriage return or line feed, one that is not a
// single address (an address, or a display name with the address in angle brackets), or one
// whose address is empty. With kBareAddress, true only when the value is exactly the address.
bool ValidMailbox(std::string_view value, MailboxForm form);

// The value trimmed is not empty, has at most max_chars code points and no control character
// (U+0000-U+001F, U+007F-U+009F).
bool ValidMailText(std::string_view value, std::size_t max_chars);

}  // namespace keelhouse::mailer
