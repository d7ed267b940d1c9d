/*
 * Checks a settings store kept as one JSON file in a folder. A get reads the file and falls back
 * to built-in defaults, while a set merges one value into what is there and writes the whole file
 * again. The tests cover a missing or damaged file, keys without a default, parallel writers,
 * failed writes and invalid text. Each store gets its own temporary folder, so no state passes
 * between tests.
 */
#include "shell/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SettingsStoreTest, WithoutAFileGetGivesTheDefaults) {
  TempDir dir;
  SettingsStore s(dir.path());
  EXPECT_EQ(s.get("cloud_backup_enabled"), json(false));
  EXPECT_EQ(s.get("backup_secondary_dir"), json(""));
  EXPECT_EQ(s.get("primary_clinica_id"), json(""));
  EXPECT_TRUE(s.get("not_a_setting").is_null());
  // Reading must not create the file; only set does.
  EXPECT_FALSE(fs::exists(s.path()));
}

TEST(SettingsStoreTest, SetWritesEveryDefaultKeyIndentedAndUnescaped) {
  TempDir dir;
  SettingsStore s(dir.path());
  s.set("primary_clinica_id", "7");
  s.set("backup_secondary_dir", "/media/copia ñ");
  const std::string text = read_file(dir / "settings.json");
  const json file = json::parse(text);
  // Two keys were set but six are written, because the remaining defaults are filled in.
  EXPECT_EQ(file.size(), 6u);
  for (const auto& [k, v] : SettingsStore::defaults().items()) EXPECT_TRUE(file.contains(k)) << k;
  EXPECT_EQ(file["primary_clinica_id"], "7");
  EXPECT_THAT(text, ::testing::HasSubstr("\n  \"backup_secondary_dir\": \"/media/copia ñ\""));
  EXPECT_EQ(s.get("backup_secondary_dir"), "/media/copia ñ");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST(SettingsStoreTest, FileValuesWinAndExtraKeysStay) {
  TempDir dir;
  write_file(dir / "settings.json", R"({"cloud_backup_enabled": true, "extra": [1, 2]})");
  SettingsStore s(dir.path());
  EXPECT_EQ(s.get("cloud_backup_enabled"), json(true));
  EXPECT_EQ(s.get("extra"), json({1, 2}));
  s.set("cloud_backup_last_status", "ok");
  EXPECT_EQ(s.get("extra"), json({1, 2}));
  EXPECT_EQ(s.get("cloud_backup_enabled"), json(true));
}

TEST(SettingsStoreTest, GetReadsTheFileAfreshEachTime) {
  TempDir dir;
  SettingsStore s(dir.path());
  EXPECT_EQ(s.get("primary_clinica_id"), "");
  // The file is changed behind the store's back; a cached copy would still give the empty default
  // below.
  write_file(dir / "settings.json", R"({"primary_clinica_id": "3"})");
  EXPECT_EQ(s.get("primary_clinica_id"), "3");
}

TEST(SettingsStoreTest, DamagedFilesReadAsDefaultsAndAreReplacedOnSet) {
  // The list mixes broken JSON with valid JSON that is not an object, such as an array or null.
  // Both kinds count as no settings at all.
  for (const char* damaged : {"{not json", "[1, 2, 3]", "\"text\"", "", "\xff\xfe{", "null"}) {
    TempDir dir;
    write_file(dir / "settings.json", damaged);
    SettingsStore s(dir.path());
    EXPECT_EQ(s.get("cloud_backup_enabled"), json(false)) << damaged;
    s.set("cloud_backup_last_error", "fallo");
    const json file = json::parse(read_file(dir / "settings.json"));
    // Six keys means only defaults remain, since the key just set is one of them.
    EXPECT_EQ(file.size(), 6u) << damaged;
    EXPECT_EQ(file["cloud_backup_last_error"], "fallo");
  }
}

TEST(SettingsStoreTest, ConcurrentSetsLoseNoKeyAndLeaveValidJson) {
  TempDir dir;
  SettingsStore s(dir.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. The store can be
    // captured by reference, as all threads are joined before it goes away.
    threads.emplace_back([&s, i] {
      for (int j = 0; j < 20; ++j) s.set("k" + std::to_string(i), j);
    });
  }
  for (auto& t : threads) t.join();
  const json file = json::parse(read_file(dir / "settings.json"));
  // Each thread writes only its own key, ending with 19. If reading, merging and writing were not
  // one locked step, a thread could write back an old copy and undo another's value.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file["k" + std::to_string(i)], 19);
}

TEST(SettingsStoreTest, WriteErrorsReachTheCaller) {
  TempDir dir;
  SettingsStore s(dir / "missing-folder");
  // The store does not create its folder, so the write fails and the error is passed on.
  EXPECT_THROW(s.set("primary_clinica_id", "1"), fs::filesystem_error);
}

TEST(SettingsStoreTest, InvalidUtf8IsReplacedNotFatal) {
  TempDir dir;
  SettingsStore s(dir.path());
  s.set("backup_secondary_dir", "a\xff");
  // The lone byte FF is not UTF-8 and comes back as U+FFFD, which is EF BF BD. By default the JSON
  // library would throw when writing it.
  EXPECT_EQ(s.get("backup_secondary_dir"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orvalis
