/*
 * Builds one argument list for a script call and sends it through the pool, a second time only
 * when the server answers NOSCRIPT.
 */
#include "pkg/redis/detail/script.h"

#include <vector>

namespace velmora::redis::detail {

core::Result<Reply> RunScript(Pool& pool, const core::Context& ctx, const Script& script,
                              std::string_view key, std::initializer_list<std::string_view> args) {
  std::vector<std::string_view> argv{"EVALSHA", script.sha1, "1", key};
  argv.insert(argv.end(), args.begin(), args.end());
  core::Result<Reply> reply = pool.Do(ctx, argv);
  if (!reply || !reply->IsError() || !reply->str.starts_with("NOSCRIPT")) return reply;
  // NOSCRIPT means nothing ran, so sending again cannot apply the script twice.
  argv[0] = "EVAL";
  argv[1] = script.source;
  return pool.Do(ctx, argv);
}

}  // namespace velmora::redis::detail
