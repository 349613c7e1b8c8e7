#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Text helpers for what arrives from browser extensions: bytes that may not be valid UTF-8,
// limits counted in characters, and trimming that also removes Unicode spaces and line breaks.
namespace quon::bridge_text {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD, so that the result can be
// JSON-encoded and compared safely.
[[nodiscard]] std::string sanitizeUtf8(std::string_view bytes);

// The first `count` characters (Unicode scalar values) of valid UTF-8 `s`; never splits a
// multi-byte sequence.
[[nodiscard]] std::string_view prefixCharacters(std::string_view s, std::size_t count);

[[nodiscard]] std::string asciiLower(std::string_view s);
[[nodiscard]] std::string asciiUpper(std::string_view s);
[[nodiscard]] bool startsWith(std::string_view s, std::string_view prefix);

// Decodes %XX escapes; nullopt when an escape is malformed. '+' stays '+'.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s);

// The host of an absolute URL ("scheme://[userinfo@]host[:port]/..."), without brackets for
// IPv6 literals; empty when the text has no authority.
[[nodiscard]] std::string urlHost(std::string_view url);

} // namespace quon::bridge_text
