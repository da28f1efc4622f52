#include "pkg/rest/http_middleware.h"

#include <memory>

namespace velmora::rest {

void MiddlewareParams::Set(ParamKey key, MiddlewareValue value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const MiddlewareValue* MiddlewareParams::Find(const ParamKey& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

core::Result<MiddlewareResponse> RunChain(const std::vector<Middleware>& chain, size_t i,
                                          MiddlewareRequest&& req, MiddlewareNext last) {
  if (i == chain.size()) return last(std::move(req));
  auto next = [&](MiddlewareRequest&& r) { return RunChain(chain, i + 1, std::move(r), last); };
  return chain[i](std::move(req), next);
}

}  // namespace

Middleware ChainMiddlewares(std::vector<Middleware> middlewares) {
  std::erase_if(middlewares, [](const Middleware& m) { return !m; });
  if (middlewares.empty()) return {};
  if (middlewares.size() == 1) return std::move(middlewares.front());
  auto chain = std::make_shared<const std::vector<Middleware>>(std::move(middlewares));
  return [chain](MiddlewareRequest&& req, MiddlewareNext next) {
    return RunChain(*chain, 0, std::move(req), next);
  };
}

}  // namespace velmora::rest
