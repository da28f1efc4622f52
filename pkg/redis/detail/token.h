#pragma once
// Lock tokens: the value a lock holder writes under the key so that its release can tell its own
// lock from a later holder's.
//
// Stateless; safe for concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace velmora::redis::detail {

// Number of random bytes in a token and the length of its text.
inline constexpr size_t kTokenBytes = 16;
inline constexpr size_t kTokenLength = 22;

// A fresh token: kTokenBytes from the kernel's secure random source (getrandom(2)), written in
// unpadded URL-safe base64 (kTokenLength characters of A-Z a-z 0-9 - _). Fails only when the
// kernel refuses to give random bytes.
core::Result<std::string> NewToken();

// Unpadded URL-safe base64 (RFC 4648, section 5) of data.
std::string EncodeBase64URL(std::string_view data);

}  // namespace velmora::redis::detail
