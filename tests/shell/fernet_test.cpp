/*
 * Checks Fernet encryption against JSON test vectors, then with fresh keys, altered tokens and
 * malformed input, and ends with the base64url, hash and random helpers beneath it. The vector
 * tests pass in the time and IV, which makes tokens reproducible; the others let encrypt choose
 * them. A bad key throws, whereas a bad token only gives an empty result.
 */
#include "shell/fernet.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace orvalis {
namespace {

using nlohmann::json;

json load_vectors(const std::string& name) {
  return json::parse(
      testing::read_file(std::string(ORVALIS_SOURCE_DIR) + "/tests/shell/data/" + name));
}

// Unix seconds of an RFC 3339 time such as "1985-10-26T01:20:00-07:00"
// (fractions of a second are dropped).
std::uint64_t unix_time(const std::string& rfc3339) {
  std::tm tm{};
  const char* rest = ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_NE(rest, nullptr) << rfc3339;
  // EXPECT_NE records the failure but does not stop, so this return keeps the null pointer from
  // being read below.
  if (!rest) return 0;
  while (*rest == '.' || (*rest >= '0' && *rest <= '9')) ++rest;
  long offset = 0;
  // The offset must be written as +hh:mm or -hh:mm, since the minutes are read after the colon.
  // Any other ending, such as Z, leaves the offset at zero.
  if (*rest == '+' || *rest == '-') {
    const int sign = *rest == '-' ? -1 : 1;
    offset = sign * (std::stol(std::string(rest + 1, 2)) * 3600 +
                     std::stol(std::string(rest + 4, 2)) * 60);
  }
  // Local time minus offset gives UTC: 01:20 at -07:00 is 01:20 + 7 h = 08:20. timegm is used
  // because mktime would apply the machine's own time zone.
  return static_cast<std::uint64_t>(::timegm(&tm) - offset);
}

// Turns a JSON array of byte values into a string. Zero bytes are kept, because the string carries
// its length.
std::string bytes_of(const json& list) {
  std::string out;
  for (const auto& b : list) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

const std::string kSpecKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

TEST(FernetSpecTest, GenerateVectorsGiveTheExactToken) {
  const json vectors = load_vectors("generate.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const Fernet f(v["secret"].get<std::string>());
    EXPECT_EQ(f.encrypt_at(v["src"].get<std::string>(), unix_time(v["now"]), bytes_of(v["iv"])),
              v["token"].get<std::string>());
  }
}

TEST(FernetSpecTest, VerifyVectorsOpen) {
  const json vectors = load_vectors("verify.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const Fernet f(v["secret"].get<std::string>());
    const auto plain = f.decrypt(v["token"].get<std::string>(), v["ttl_sec"].get<std::uint64_t>(),
                                 unix_time(v["now"]));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, v["src"].get<std::string>());
  }
}

TEST(FernetSpecTest, InvalidVectorsAreRefused) {
  const json vectors = load_vectors("invalid.json");
  // A minimum count keeps a shortened vector file from passing with hardly anything checked.
  ASSERT_GE(vectors.size(), 8u);
  for (const auto& v : vectors) {
    const Fernet f(v["secret"].get<std::string>());
    EXPECT_FALSE(f.decrypt(v["token"].get<std::string>(), v["ttl_sec"].get<std::uint64_t>(),
                           unix_time(v["now"])))
        << v["desc"];
  }
}

TEST(FernetTest, WithoutTtlOldTokensStillOpen) {
  const json v = load_vectors("verify.json").at(0);
  EXPECT_EQ(Fernet(kSpecKey).decrypt(v["token"].get<std::string>()), "hello");
}

TEST(FernetTest, RoundTripOfAnyBytes) {
  const Fernet f(Fernet::generate_key());
  // Lengths 15, 16 and 17 surround the AES block size: padding makes them 16, 32 and 32 bytes. The
  // binary sample needs its explicit length 6 because it starts with NUL.
  for (const std::string& plain :
       {std::string(), std::string("x"), std::string(15, 'a'), std::string(16, 'b'),
        std::string(17, 'c'), std::string("\0\xff\x80 ñ", 6), std::string(100000, 'z')}) {
    EXPECT_EQ(f.decrypt(f.encrypt(plain)), plain);
  }
}

TEST(FernetTest, TokensDifferEachTime) {
  const Fernet f(Fernet::generate_key());
  EXPECT_NE(f.encrypt("same"), f.encrypt("same"));
}

TEST(FernetTest, AnyOneCharacterChangeIsRefused) {
  const Fernet f(Fernet::generate_key());
  const std::string token = f.encrypt("secreto");
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string altered = token;
    // The replacement always differs from the old character, so no round tests an unchanged token.
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    const auto opened = f.decrypt(altered);
    // A change in the last digit may only touch padding bits of the final group.
    if (opened) {
      EXPECT_EQ(*opened, "secreto") << i;
    }
    // Seven bytes of text give a 73-byte token, which is 100 characters ending in two padding
    // signs. Indexes 0 to 96 must therefore be refused; index 97 is the last digit, where some
    // bits carry no data.
    if (i + 3 < token.size()) {
      EXPECT_FALSE(opened) << i;
    }
  }
}

TEST(FernetTest, WrongKeyIsRefused) {
  const Fernet a(Fernet::generate_key());
  const Fernet b(Fernet::generate_key());
  EXPECT_FALSE(b.decrypt(a.encrypt("x")));
}

TEST(FernetTest, MalformedKeysAreRejected) {
  // In order: empty, too short, padding missing, the standard alphabet's + and /, and a
  // well-formed text of 48 characters. A 32-byte key takes exactly 44.
  for (const char* bad : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",
                          "cw_0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",
                          "Y3dfMHg2ODlScEktanRSUjdvRThoX2VRc0tJbXZKYXBMZWM="}) {
    EXPECT_THROW(Fernet{bad}, FernetKeyError) << bad;
  }
  EXPECT_NO_THROW(Fernet{kSpecKey});
  EXPECT_EQ(Fernet::generate_key().size(), 44u);
}

TEST(FernetTest, GarbageIsNoToken) {
  const Fernet f(kSpecKey);
  // The last text is well-formed base64url but holds only 12 bytes, too few for a token, so
  // decoding alone does not settle the matter.
  for (const char* bad : {"", "====", "gAAAAA==", "not a token", "gA", "AAAAAAAAAAAAAAAA"}) {
    EXPECT_FALSE(f.decrypt(bad)) << bad;
  }
}

TEST(Base64UrlTest, RoundTripsAndRejectsBadInput) {
  for (const char* s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xfb\xff"}) {
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8=");
  EXPECT_EQ(base64url_encode("foobar"), "Zm9vYmFy");
  // Decoding is strict: padding must be present, exact and at the very end, and neither a trailing
  // newline nor two joined encodings pass.
  for (const char* bad :
       {"Zm9", "Zm9v=", "Zg=", "Zg", "Z===", "Zm=v", "+/8=", "Zm9v\n", "Zg==Zg=="}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(CryptoHelpersTest, Sha256AndRandomBytes) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(random_bytes(24).size(), 24u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

}  // namespace
}  // namespace orvalis
