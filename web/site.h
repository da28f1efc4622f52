#pragma once
// Site: the planning page and its assets as the handler serves them, built once at start from
// the embedded files and the configuration, immutable afterwards.
//
// The page is served at "/" and revalidated on every load (its ETag changes with the tile
// settings it carries). Every other file lives under one versioned root, "/static/<version>/",
// where the version is a digest of all those files: a new build with changed files gets a new
// root, so the assets can be cached for a year without ever going stale. Paths are matched
// byte for byte against the table and never touch the file system.
//
// A Site is safe for concurrent reads. Not copyable: its assets point into its own storage.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "web/config.h"
#include "web/embedded_files.h"

namespace velmora::web {

// One answer body with the fields that describe it.
struct Asset {
  std::string path;          // the request path it answers, "/" or "/static/<version>/<name>"
  std::string content_type;  // with "; charset=utf-8" for text
  std::string etag;          // a strong validator: a quoted digest of the body
  std::string cache_control;
  std::string_view body;
  bool page = false;  // the HTML page, which carries the security headers
};

class Site {
 public:
  // Where a request path leads.
  enum class Route {
    kPage,          // "/"
    kAsset,         // a file under the asset root
    kUnknownAsset,  // anything else under "/static/"
    kElsewhere,     // not the page's: the API answers it
  };
  struct Match {
    Route route = Route::kElsewhere;
    const Asset* asset = nullptr;  // set for kPage and kAsset; owned by the Site
  };

  // The site of files, whose "index.html" is the page. The page's "{{static}}", "{{tile_url}}"
  // and "{{tile_attribution}}" are replaced by the asset root and the HTML-escaped settings.
  // Fails when there is no "index.html", when a file's name has no known content type, or when
  // the tile URL is refused (see TileOrigin).
  static core::Result<std::unique_ptr<Site>> Build(const Config& cfg,
                                                   std::span<const EmbeddedFile> files);

  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // The route of a request path as sent (still percent-encoded, without the query). Total:
  // every input has an answer, and an escaped or dot-segment path never reaches a file.
  Match Resolve(std::string_view path) const;

  // "/static/<version>/".
  const std::string& asset_root() const { return asset_root_; }
  // The Content-Security-Policy of the page: its own origin, and the tile origin for images.
  const std::string& content_security_policy() const { return csp_; }
  // Every answer, the page first, then the assets in path order.
  const std::vector<Asset>& assets() const { return assets_; }

 private:
  Site() = default;

  std::string asset_root_;
  std::string csp_;
  std::string page_;           // the rendered page; assets_[0].body views it
  std::vector<Asset> assets_;  // [0] is the page, the rest sorted by path
};

// The content type of a file name by its extension, or an empty view when it has none known.
std::string_view ContentTypeOf(std::string_view name);

}  // namespace velmora::web
