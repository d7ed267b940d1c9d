// The backup thread: its first sweep, its log lines, its stop.
#include "backups/backup_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "backups/backup_fixture.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Waits until the folder holds `n` backups (the thread's own work).
bool wait_for_backups(const fs::path& dir, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".db") ++found;
    }
    if (found >= n && fs::exists(dir / "simulacros.json")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BackupSchedulerTest, SweepsAfterTheFirstDelayLogsAndStopsWhileWaiting) {
  testing::TempDir dir;
  Config config = testing::backup_test_config(dir.path());
  testing::make_database(config.DATABASE_PATH, "principal");
  SettingsStore(config.DATA_DIR).set("backup_secondary_dir", (dir / "no-esta").string());
  ProcessSweepGate gate;
  std::ostringstream log;
  {
    BackupScheduler scheduler(config, gate, log,
                              {std::chrono::milliseconds(0), std::chrono::hours(1)});
    ASSERT_TRUE(wait_for_backups(config.BACKUP_DIR, 1));
  }  // stops in the middle of its hour-long wait
  EXPECT_EQ(log.str(),
            "[backup automático] 1 base(s) respaldada(s) -- avisos: Destino secundario "
            "no disponible: " +
                (dir / "no-esta").string() + "\n");
}

TEST(BackupSchedulerTest, ASweepErrorIsLoggedAndTheThreadGoesOn) {
  testing::TempDir dir;
  Config config = testing::backup_test_config(dir.path());
  testing::make_database(config.DATABASE_PATH, "principal");
  // A file where the backup folder should be: every copy fails.
  testing::write_file(config.BACKUP_DIR, "no es una carpeta");
  ProcessSweepGate gate;
  // A file, so the test can read what the thread has written so far.
  const fs::path log_path = dir / "log.txt";
  std::ofstream log(log_path);
  {
    BackupScheduler scheduler(config, gate, log,
                              {std::chrono::milliseconds(0), std::chrono::milliseconds(1)});
    for (int i = 0; i < 2000 && testing::read_file(log_path).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      SweepGate::Held between_sweeps(gate);
      fs::remove(config.BACKUP_DIR);
      fs::create_directories(config.BACKUP_DIR);
    }
    ASSERT_TRUE(wait_for_backups(config.BACKUP_DIR, 1));
  }
  log.close();
  const std::string text = testing::read_file(log_path);
  EXPECT_THAT(text, HasSubstr("[backup automático] error: "));
  EXPECT_THAT(text, HasSubstr("[backup automático] 1 base(s) respaldada(s)\n"));
}

TEST(BackupSchedulerTest, StopsBeforeTheFirstSweep) {
  testing::TempDir dir;
  Config config = testing::backup_test_config(dir.path());
  testing::make_database(config.DATABASE_PATH, "principal");
  ProcessSweepGate gate;
  std::ostringstream log;
  { BackupScheduler scheduler(config, gate, log, BackupSchedule::from_config(config)); }
  EXPECT_EQ(log.str(), "");
  EXPECT_FALSE(fs::exists(config.BACKUP_DIR / "simulacros.json"));
}

}  // namespace
}  // namespace orvalis
