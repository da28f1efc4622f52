#include "web/config.h"

#include <boost/url/parse.hpp>

namespace velmora::web {
namespace {

constexpr std::string_view kSubdomainLabel = "{s}.";

// The template with every placeholder replaced by a value that keeps it a URI, or the reason a
// placeholder is not allowed where it stands.
core::Result<std::string> Substitute(std::string_view tmpl, bool& has_z, bool& has_x, bool& has_y) {
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '}') return core::New("unbalanced \"}\"");
    if (tmpl[i] != '{') {
      out.push_back(tmpl[i++]);
      continue;
    }
    size_t close = tmpl.find('}', i);
    if (close == std::string_view::npos) return core::New("unbalanced \"{\"");
    std::string_view name = tmpl.substr(i + 1, close - i - 1);
    if (name == "z" || name == "x" || name == "y") {
      (name == "z" ? has_z : name == "x" ? has_x : has_y) = true;
      out.push_back('0');
    } else if (name == "r") {
      // Empty or "@2x" in the browser; either keeps the URI valid.
    } else if (name == "s") {
      out.push_back('a');
    } else {
      return core::New("unknown placeholder {" + std::string(name) + "}");
    }
    i = close + 1;
  }
  return out;
}

}  // namespace

core::Result<std::string> TileOrigin(std::string_view tile_url) {
  bool has_z = false, has_x = false, has_y = false;
  core::Result<std::string> sample = Substitute(tile_url, has_z, has_x, has_y);
  if (!sample.ok()) return sample.error();
  if (!has_z || !has_x || !has_y) return core::New("needs the placeholders {z}, {x} and {y}");

  auto parsed = boost::urls::parse_uri(*sample);
  if (!parsed) return core::New("not an absolute URL");
  const boost::urls::url_view& u = *parsed;
  std::string scheme = u.scheme();
  for (char& c : scheme) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  if (scheme != "http" && scheme != "https") return core::New("scheme must be http or https");
  if (!u.has_authority() || u.encoded_host().empty()) return core::New("no host");
  if (u.has_userinfo()) return core::New("user information is not allowed");
  if (u.has_fragment()) return core::New("a fragment is not allowed");
  // A registered name may hold sub-delimiters such as ";" and ",", which would end a source
  // list of the Content-Security-Policy; host names on the web never need them.
  if (u.host_type() == boost::urls::host_type::name) {
    for (char c : u.encoded_host()) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
      if (!ok) return core::New("the host may only hold letters, digits, \"-\" and \".\"");
    }
  } else if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return core::New("no host");
  }

  // {s} may only stand as the first label of the host, where a wildcard source covers it.
  std::string_view authority = tile_url.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const bool wildcard = authority.starts_with(kSubdomainLabel);
  if (authority.find("{s}", wildcard ? kSubdomainLabel.size() : 0) != std::string_view::npos) {
    return core::New("{s} is only allowed as the first label of the host");
  }
  if (authority.find('{', wildcard ? kSubdomainLabel.size() : 0) != std::string_view::npos) {
    return core::New("placeholders other than {s} are not allowed in the host");
  }
  const size_t path_start = tile_url.find_first_of("/?#", scheme.size() + 3);
  if (tile_url.find("{s}", path_start) != std::string_view::npos) {
    return core::New("{s} is only allowed as the first label of the host");
  }

  std::string origin = scheme + "://";
  if (wildcard) {
    origin += "*.";
    authority.remove_prefix(kSubdomainLabel.size());
  }
  // Host names are case-insensitive; CSP compares them so too, but one spelling reads better.
  for (char c : authority) origin.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return origin;
}

core::Result<Config> LoadWebConfigFrom(const envconfig::Environment& env) {
  Config cfg{};
  core::Error err =
      envconfig::Load(env, "ORVO_VELMORA_WEB_",
                      {
                          envconfig::Bool("ENABLED", "false", &cfg.Enabled),
                          envconfig::String("TILE_URL", "", &cfg.TileURL),
                          envconfig::String("TILE_ATTRIBUTION", "", &cfg.TileAttribution),
                      });
  if (err) return core::Wrap(err, "failed to parse web configuration");
  if (!cfg.TileURL.empty()) {
    core::Result<std::string> origin = TileOrigin(cfg.TileURL);
    if (!origin.ok()) {
      return core::New(
          "failed to parse web configuration: invalid environment: "
          "ORVO_VELMORA_WEB_TILE_URL: " +
          origin.error().Text());
    }
  }
  return cfg;
}

core::Result<Config> LoadWebConfig() {
  return LoadWebConfigFrom(envconfig::Environment::Snapshot());
}

}  // namespace velmora::web
