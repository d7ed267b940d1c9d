/*
 * Checks how the desktop program picks its port from an optional text value, and the loopback
 * address its window opens.
 */
#include "desktop/launch_address.h"

#include <gtest/gtest.h>

namespace orvalis::desktop {
namespace {

TEST(LaunchAddressTest, ThePortOverrideIsADecimalPortOrIgnoredWithAWarning) {
  // Unset and empty values give 5001 silently. 65535 is the last port accepted; 65536, signs,
  // spaces and trailing letters give 5001 with a warning.
  const struct {
    const char* value;
    std::uint16_t port;
    bool warns;
  } cases[] = {
      {nullptr, 5001, false}, {"", 5001, false},       {"5002", 5002, false},
      {"0", 0, false},        {"65535", 65535, false}, {"65536", 5001, true},
      {"-1", 5001, true},     {"+80", 5001, true},     {" 80", 5001, true},
      {"80x", 5001, true},    {"puerto", 5001, true},  {"99999999999999999999", 5001, true},
  };
  for (const auto& c : cases) {
    const PortChoice choice = choose_port(c.value);
    const char* shown = c.value != nullptr ? c.value : "(unset)";
    EXPECT_EQ(choice.port, c.port) << shown;
    EXPECT_EQ(!choice.warning.empty(), c.warns) << shown;
    if (c.warns) {
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(choice.warning.rfind("ADVERTENCIA: ORVALIS_PORT", 0), 0u) << shown;
    }
  }
}

TEST(LaunchAddressTest, TheWindowOpensTheRootPathOnLoopback) {
  EXPECT_EQ(root_url(5001), "http://127.0.0.1:5001/");
}

}  // namespace
}  // namespace orvalis::desktop
