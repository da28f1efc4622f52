#include "web/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::web {
namespace {

using ::testing::HasSubstr;

core::Result<Config> Load(const std::vector<std::string>& entries) {
  return LoadWebConfigFrom(envconfig::Environment::FromEntries(entries));
}

TEST(WebConfig, DefaultsLeaveThePageOff) {
  core::Result<Config> cfg = Load({});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_FALSE(cfg->Enabled);
  EXPECT_EQ(cfg->TileURL, "");
  EXPECT_EQ(cfg->TileAttribution, "");
}

TEST(WebConfig, ReadsEverySetting) {
  core::Result<Config> cfg = Load({
      "ORVO_VELMORA_WEB_ENABLED=true",
      "ORVO_VELMORA_WEB_TILE_URL=https://tile.example.org/{z}/{x}/{y}.png",
      "ORVO_VELMORA_WEB_TILE_ATTRIBUTION=© Example <maps>",
  });
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->TileURL, "https://tile.example.org/{z}/{x}/{y}.png");
  EXPECT_EQ(cfg->TileAttribution, "© Example <maps>");
}

TEST(WebConfig, RefusalsNameTheVariable) {
  struct Case {
    std::string entry, variable;
  };
  const Case cases[] = {
      {"ORVO_VELMORA_WEB_ENABLED=yes", "ORVO_VELMORA_WEB_ENABLED"},
      // Refused even with the page off: the mistake shows when it is made.
      {"ORVO_VELMORA_WEB_TILE_URL=https://tile.example.org/{z}/{x}.png",
       "ORVO_VELMORA_WEB_TILE_URL"},
  };
  for (const Case& c : cases) {
    core::Result<Config> cfg = Load({c.entry});
    ASSERT_FALSE(cfg.ok()) << c.entry;
    EXPECT_THAT(cfg.error().Text(), HasSubstr("failed to parse web configuration: "));
    EXPECT_THAT(cfg.error().Text(), HasSubstr(c.variable)) << c.entry;
  }
}

TEST(TileOrigin, AcceptedTemplates) {
  struct Case {
    std::string tmpl, origin;
  };
  const Case cases[] = {
      {"https://tile.example.org/{z}/{x}/{y}.png", "https://tile.example.org"},
      {"http://127.0.0.1:8081/t/{z}/{x}/{y}{r}.png?key=abc", "http://127.0.0.1:8081"},
      {"https://{s}.tile.example.org/{z}/{x}/{y}.png", "https://*.tile.example.org"},
      {"HTTPS://Tile.Example.ORG/{y}/{x}/{z}", "https://tile.example.org"},
      {"https://[::1]:8443/{z}/{x}/{y}", "https://[::1]:8443"},
  };
  for (const Case& c : cases) {
    core::Result<std::string> origin = TileOrigin(c.tmpl);
    ASSERT_TRUE(origin.ok()) << c.tmpl << ": " << origin.error().Text();
    EXPECT_EQ(*origin, c.origin) << c.tmpl;
  }
}

// Each of these would either load from somewhere the policy does not name, or break the policy
// or the page it is written into.
TEST(TileOrigin, RefusedTemplates) {
  struct Case {
    std::string tmpl, reason;
  };
  const Case cases[] = {
      {"https://tile.example.org/{z}/{x}.png", "{z}, {x} and {y}"},
      {"https://tile.example.org/tiles.png", "{z}, {x} and {y}"},
      {"ftp://tile.example.org/{z}/{x}/{y}", "scheme"},
      {"javascript:alert(1)//{z}{x}{y}", "scheme"},
      {"//tile.example.org/{z}/{x}/{y}", "absolute"},
      {"/tiles/{z}/{x}/{y}.png", "absolute"},
      {"https:///{z}/{x}/{y}", "host"},
      {"https://user:secret@tile.example.org/{z}/{x}/{y}", "user information"},
      {"https://tile.example.org/{z}/{x}/{y}#top", "fragment"},
      {"https://a;b.example.org/{z}/{x}/{y}", "host may only"},
      {"https://a,b.example.org/{z}/{x}/{y}", "host may only"},
      {"https://tile.example.org/{z}/{x}/{y}/{q}", "unknown placeholder {q}"},
      {"https://tile.example.org/{z}/{x}/{y}/{s}", "{s} is only allowed"},
      {"https://a.{s}.example.org/{z}/{x}/{y}", "{s} is only allowed"},
      {"https://{z}.example.org/{z}/{x}/{y}", "placeholders other than {s}"},
      {"https://tile.example.org/{z/{x}/{y}", "unknown placeholder"},
      {"https://tile.example.org/{z}}/{x}/{y}", "unbalanced"},
      {"https://tile.example.org/{z}/{x}/{y", "unbalanced"},
      {"https://tile example.org/{z}/{x}/{y}", "absolute"},
      {"https://tile.example.org/{z}/{x}/{y}\"onload=x", "absolute"},
      {"https://tile.example.org/{z}/{x}/{y}\n", "absolute"},
  };
  for (const Case& c : cases) {
    core::Result<std::string> origin = TileOrigin(c.tmpl);
    ASSERT_FALSE(origin.ok()) << c.tmpl << " gave " << *origin;
    EXPECT_THAT(origin.error().Text(), HasSubstr(c.reason)) << c.tmpl;
  }
}

}  // namespace
}  // namespace velmora::web
