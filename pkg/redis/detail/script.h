#pragma once
// Server-side scripts: sent by digest (EVALSHA) and, when the server does not know the digest
// yet (first use, restart, SCRIPT FLUSH), by source (EVAL), which also caches it there.
//
// Stateless; safe for concurrent use.

#include <initializer_list>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/redis/detail/pool.h"
#include "pkg/redis/detail/reply.h"

namespace velmora::redis::detail {

struct Script {
  std::string_view source;
  std::string_view sha1;  // lower-case hex SHA-1 of source, as SCRIPT LOAD reports it
};

// Sets KEYS[1] to ARGV[1] with an expiry of ARGV[2] milliseconds unless it exists; 1 when set.
inline constexpr Script kLockScript{
    "if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end return 0",
    "4f68f51f298f4c9564e124b9bfd3f768b5d5b2ae"};

// Deletes KEYS[1] only while it holds ARGV[1]; 1 when deleted.
inline constexpr Script kUnlockScript{
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0",
    "6fbe84d1140fd2047394924af9d845b83c070bec"};

// Runs script with one key and the given arguments. Returns the script's reply (possibly a server
// error reply) or the transport's error.
core::Result<Reply> RunScript(Pool& pool, const core::Context& ctx, const Script& script,
                              std::string_view key, std::initializer_list<std::string_view> args);

}  // namespace velmora::redis::detail
