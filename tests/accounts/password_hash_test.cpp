/*
 * Checks bcrypt hashing and verification, both against hashes made elsewhere and against freshly
 * made ones. Verification has three outcomes, which the tests keep apart: true for a match, false
 * for a wrong password, and no value when the hash or the password cannot be used at all.
 */
#include "accounts/password_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalis {
namespace {

struct ForeignHash {
  const char* hash;
  std::string password;
};

// Hashes made by other bcrypt implementations: the published bcrypt test
// vectors ($2a$, $2b$) and one from Apache's htpasswd ($2y$, with a UTF-8
// password).
const ForeignHash kForeignHashes[] = {
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
    {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
    {"$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
     "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are "
     "ignored"},
    {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
    {"$2y$05$Biy2/rH8/rWrb0DyxkErreaifEJmTyXwF2cysvuv6Oh.TCYtyHEHy", "contraseña secreta"},
    {"$2y$04$gXryyl0IlgCqEObeZ65B5eL.Iu9MOPYCbgmcXLkAcAlrvjCr.33dK", "U*U"},
};

TEST(PasswordHashTest, ForeignHashesVerifyAndRejectOtherPasswords) {
  for (const auto& c : kForeignHashes) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(verify_password(c.password, c.hash), std::optional<bool>(true));
    // The extra character goes in front because one sample is longer than 72 bytes: appended at
    // its end it would be ignored and the password would still match.
    EXPECT_EQ(verify_password("x" + c.password, c.hash), std::optional<bool>(false));
  }
}

TEST(PasswordHashTest, NewHashIs2bAtCost12WithFreshSalt) {
  const std::string a = hash_password("contraseña");
  const std::string b = hash_password("contraseña");
  // 60 characters are the 7 of "$2b$12$", 22 of salt and 31 of digest.
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.substr(0, 7), "$2b$12$");
  EXPECT_NE(a, b);
  EXPECT_EQ(verify_password("contraseña", a), std::optional<bool>(true));
  EXPECT_EQ(verify_password("contrasena", a), std::optional<bool>(false));
}

TEST(PasswordHashTest, OnlyTheFirst72BytesCount) {
  const std::string base(72, 'k');
  // Cost 4 means 2^4 rounds instead of 2^12, which keeps the test quick. The tail starts at byte
  // 73 and so has no effect.
  const std::string hash = hash_password(base + "tail", 4);
  EXPECT_EQ(verify_password(base, hash), std::optional<bool>(true));
  // Far past libxcrypt's own passphrase limit, still the same key.
  EXPECT_EQ(verify_password(base + std::string(1000, 'z'), hash), std::optional<bool>(true));
}

TEST(PasswordHashTest, UnreadableHashesGiveNoAnswer) {
  for (const char* bad :
       {"", "plain-text-password", "$1$abc$defghijklmnopqrstuvwxyz0123", "$2b$12$short",
        "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
        "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe!"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(verify_password("U*U", bad), std::nullopt);
  }
}

TEST(PasswordHashTest, NulBytesAreRefused) {
  // The length is given because a plain C string would end at the NUL. The hash below is of "ab",
  // so cutting the password at the NUL would wrongly match.
  const std::string with_nul("ab\0cd", 5);
  EXPECT_THROW(hash_password(with_nul, 4), PasswordHashError);
  const std::string hash = hash_password("ab", 4);
  EXPECT_EQ(verify_password(with_nul, hash), std::nullopt);
}

}  // namespace
}  // namespace orvalis
