/*
 * Checks how a User gets its defaults and roles, and how load_user builds one from session keys.
 * The presence of the role key decides whether there is a user at all, while its value decides
 * what that user may match.
 */
#include "web/auth.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

// An id alone is enough: the display name falls back to it, the role to "medico" and the clinic to
// "default".
TEST(UserTest, DefaultsAndComputedFields) {
  const User u("ana@example.com");
  EXPECT_EQ(u.id, "ana@example.com");
  EXPECT_EQ(u.get_id(), "ana@example.com");
  EXPECT_EQ(u.role, "medico");
  EXPECT_FALSE(u.is_admin);
  EXPECT_TRUE(u.activo);
  EXPECT_EQ(u.medico_asignado, std::nullopt);
  EXPECT_EQ(u.display_name, "ana@example.com");
  EXPECT_EQ(u.clinica_id, "default");
  EXPECT_EQ(u.consultorio, std::nullopt);
  EXPECT_TRUE(u.is_authenticated());
  EXPECT_FALSE(u.is_anonymous());

  const User admin("jefe", "admin", true, std::nullopt, "Dra. Gómez");
  EXPECT_TRUE(admin.is_admin);
  EXPECT_EQ(admin.display_name, "Dra. Gómez");
}

TEST(UserTest, TieneRolIsExactAndCaseSensitive) {
  const User admin("a", "admin");
  EXPECT_TRUE(admin.tiene_rol("admin"));
  // Several roles may be passed, and one match suffices; with none passed, as below, nothing
  // matches.
  EXPECT_TRUE(admin.tiene_rol("medico", "admin"));
  EXPECT_FALSE(admin.tiene_rol("Admin"));
  EXPECT_FALSE(admin.tiene_rol());
  // is_admin follows the same exact spelling, so a capitalised role gives no admin rights.
  EXPECT_FALSE(User("b", "Admin").is_admin);
}

TEST(LoadUserTest, BuildsTheUserFromSessionKeys) {
  Session only_role;
  only_role.set("role", "medico");
  const auto u = load_user("doc@example.com", only_role);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->clinica_id, "default");
  EXPECT_EQ(u->medico_asignado, std::nullopt);
  EXPECT_EQ(u->consultorio, std::nullopt);
  EXPECT_EQ(u->display_name, "doc@example.com");

  Session full;
  full.set("role", "secretaria");
  full.set("medico_asignado", "doc@example.com");
  full.set("consultorio", "2");
  // An empty display name counts as missing: the id is shown instead, as checked below.
  full.set("display_name", "");
  full.set("active_clinica_id", "17");
  full.set("is_admin", true);  // never read: the role decides
  const auto s = load_user("sec@example.com", full);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->role, "secretaria");
  EXPECT_FALSE(s->is_admin);
  EXPECT_EQ(s->medico_asignado, "doc@example.com");
  EXPECT_EQ(s->consultorio, "2");
  EXPECT_EQ(s->display_name, "sec@example.com");
  EXPECT_EQ(s->clinica_id, "17");
}

// A session without the role key gives no user, even with other user keys set. A null role does
// give one, but it matches none of the roles.
TEST(LoadUserTest, NoRoleKeyIsAnonymousAndNullRoleIsNobody) {
  Session without_role;
  without_role.set("_user_id", "x@example.com");
  without_role.set("display_name", "X");
  EXPECT_FALSE(load_user("x@example.com", without_role));

  Session null_role;
  null_role.set("role", nullptr);
  const auto u = load_user("x@example.com", null_role);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->tiene_rol("admin", "medico", "secretaria"));
  EXPECT_FALSE(u->is_admin);
}

}  // namespace
}  // namespace orvalis
