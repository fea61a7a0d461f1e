#include "platform/capture_source.hpp"

#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

struct NameCase {
  const char* text;
  std::optional<CaptureSourceKind> source;
};

const NameCase kNames[] = {
    {"IP", CaptureSourceKind::kNetworkCamera},
    {"OTHER", CaptureSourceKind::kLocalCamera},
    {"ip", std::nullopt},
    {"other", std::nullopt},
    {"IP ", std::nullopt},
    {" OTHER", std::nullopt},
    {"", std::nullopt},
    {"USB", std::nullopt},
    {"IPOTHER", std::nullopt},
};

TEST(CaptureSource, NamesExactlyTwoSources) {
  for (const NameCase& c : kNames) {
    EXPECT_EQ(parseCaptureSource(c.text), c.source) << '"' << c.text << '"';
  }
}

// The scripted stand-in follows the same rule as the real platform: a source
// only for a name that parses; the attempt is recorded either way.
TEST(CaptureSource, ScriptedPlatformOpensOnlyNamedSources) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    ScriptedPlatform platform;
    EXPECT_EQ(platform.openFrameSource(c.text) != nullptr, c.source.has_value());
    const auto opens = platform.eventsOf(ScriptedPlatform::EventKind::OpenSource);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].text, c.text);
  }
}

}  // namespace
}  // namespace platform
