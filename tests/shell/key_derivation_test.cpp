/*
 * Checks the path from password to encryption key: a random salt is made as base64url text, and
 * password and salt together give a key that Fernet accepts. A fixed salt and a known result pin
 * the derivation, and damaged salts must raise an error that names the salt.
 */
#include "shell/key_derivation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/crypto_utils.h"
#include "shell/fernet.h"

namespace orvalis {
namespace {

// Salt of the bytes 0..15; the key computed independently (Python's
// hashlib.pbkdf2_hmac("sha256", "contraseña".encode(), salt, 480000, 32)).
constexpr const char* kSalt = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKeyOfContrasena = "EmCVL66zqsdIb12LKwLNMEMCgJoSE-48BJLfUbbNFx8=";

TEST(GenerarSaltTest, SixteenRandomBytesAsBase64) {
  const std::string a = generar_salt();
  // Sixteen bytes fill six base64 groups, the last one padded, hence 24 characters.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(base64url_decode(a)->size(), 16u);
  EXPECT_NE(a, generar_salt());
}

TEST(DerivarClaveTest, MatchesPbkdf2OfTheUtf8Password) {
  // The count is part of the result: another value would derive different keys from the same
  // passwords.
  EXPECT_EQ(PBKDF2_ITERATIONS, 480000);
  const std::string key = derivar_clave("contraseña", kSalt);
  EXPECT_EQ(key, kKeyOfContrasena);
  EXPECT_NO_THROW(Fernet{key});
}

TEST(DerivarClaveTest, AnotherSaltOrPasswordGivesAnotherKey) {
  EXPECT_NE(derivar_clave("contraseña", generar_salt()), kKeyOfContrasena);
  EXPECT_NE(derivar_clave("contrasena", kSalt), kKeyOfContrasena);
}

TEST(DerivarClaveTest, MalformedSaltIsAClearError) {
  for (const char* bad :
       {"AAECAwQFBgcICQoLDA0ODw", "AAECAwQFBgcICQoLDA0ODw=", "AAECAwQFBgcICQoLDA0OD+==",
        "AAECAwQFBgc ICQoLDA0ODw==", "AAECAwQFBgcICQoLDA0ODñ=="}) {
    // A plain try block gives access to the message, which EXPECT_THROW would not. An exception of
    // another type escapes and fails the test.
    try {
      derivar_clave("x", bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const KeyDerivationError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("sal")) << bad;
    }
  }
}

}  // namespace
}  // namespace orvalis
