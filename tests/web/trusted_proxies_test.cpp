/*
 * Tests which addresses a comma-separated proxy list matches, and that an entry which is no plain
 * address makes the constructor throw.
 */
#include "web/trusted_proxies.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvalis {
namespace {

TEST(TrustedProxiesTest, MatchesListedAddressesInEitherSpelling) {
  const TrustedProxies proxies(" 127.0.0.1, ::1,,10.0.0.5 ");
  struct Case {
    const char* address;
    bool trusted;
  };
  for (const Case& c :
       {Case{"127.0.0.1", true}, Case{"::ffff:127.0.0.1", true}, Case{"::1", true},
        Case{"0:0:0:0:0:0:0:1", true}, Case{"10.0.0.5", true}, Case{"127.0.0.2", false},
        Case{"", false}, Case{"localhost", false}, Case{"10.0.0.50", false}}) {
    EXPECT_EQ(proxies.contains(c.address), c.trusted) << c.address;
  }
  EXPECT_FALSE(TrustedProxies("").contains("127.0.0.1"));
}

TEST(TrustedProxiesTest, AnEntryThatIsNoAddressIsRefused) {
  for (const char* list : {"127.0.0.1,localhost", "10.0.0.0/8", "1.2.3"}) {
    EXPECT_THROW(TrustedProxies{list}, std::invalid_argument) << list;
  }
}

}  // namespace
}  // namespace orvalis
