#pragma once
// The planning page's configuration record (prefix ORVO_VELMORA_WEB_) and its loader.
//
// The page is off unless Enabled is set; off, the service answers exactly as it would without
// this package. The tile settings only reach the page: the service itself never fetches a tile.

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/envconfig/envconfig.h"

namespace velmora::web {

struct Config {
  bool Enabled = false;         // ENABLED, default "false"
  std::string TileURL;          // TILE_URL, default "": no tile layer, only the shipped coastlines
  std::string TileAttribution;  // TILE_ATTRIBUTION, default "": shown as plain text, never markup
};

// Reads the record from the process environment. On failure: an error whose text is "failed to
// parse web configuration: " and the reader's report or the reason the tile URL was refused, so
// that the start's fatal log line names the variable. A refused tile URL fails the start even with
// the page off, so that a mistake shows when the setting is written, not when the page is switched
// on.
core::Result<Config> LoadWebConfig();
// The same from the given environment (for tests and tools).
core::Result<Config> LoadWebConfigFrom(const envconfig::Environment& env);

// The origin ("https://tile.example.org", "http://127.0.0.1:8081") that a tile URL template
// loads from, for the page's Content-Security-Policy. A leading "{s}." subdomain label gives a
// wildcard source ("https://*.tile.example.org"). The template must be an absolute http or https
// URL with a host and no user information, holding {z}, {x} and {y}; the only other placeholders
// allowed are {s} (first host label) and {r} (Leaflet's retina suffix, in the path). Fails with
// the reason.
core::Result<std::string> TileOrigin(std::string_view tile_url);

}  // namespace velmora::web
