/*
 * Builds apps with create_app over temporary data folders and checks the order and prefixes of
 * their routes, the one-time start of the backup thread, and how bind, stop and listen follow one
 * another. Two apps in a test share the once-only state by sharing its BackgroundTasks. The
 * display filters are tested without an app, on a template written on the spot.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_server.h"

namespace orvalis::testing {
namespace {

TEST(CreateAppTest, RegistersTheFourRouteGroupsInOrder) {
  TempDir dir;
  BackgroundTasks tasks;
  auto app = create_app(test_config(dir.path()), tasks);
  std::vector<std::string> groups;
  for (const Route& r : app->router().routes()) {
    const std::string group = r.endpoint().substr(0, r.endpoint().find('.'));
    if (groups.empty() || groups.back() != group) groups.push_back(group);
  }
  // Every group registered so far appears once, in the fixed order.
  const std::vector<std::string> order = {"auth", "admin", "turnero", "medico"};
  std::size_t next = 0;
  // `next` only moves forward, so absent groups are skipped but a wrong order fails: for admin,
  // auth it stops at 1, then runs to 4 looking for auth.
  for (const std::string& g : groups) {
    while (next < order.size() && order[next] != g) ++next;
    ASSERT_LT(next, order.size()) << g << " out of order";
  }
  EXPECT_EQ(app->router().build_url("auth.index"), "/");
  EXPECT_EQ(app->router().build_url("auth.login"), "/iniciosesion");
  for (const Route& r : app->router().routes()) {
    if (r.endpoint().starts_with("admin.")) {
      EXPECT_TRUE(r.rule().starts_with("/admin")) << r.rule();
    }
  }
}

TEST(CreateAppTest, SecondAppInOneProcessStartsNoBackgroundWork) {
  TempDir dir;
  BackgroundTasks tasks;
  auto first = create_app(test_config(dir.path()), tasks);
  EXPECT_TRUE(tasks.backup_thread_started());
  auto second = create_app(test_config(dir.path()), tasks);
  int started = 0;
  EXPECT_FALSE(tasks.start_backup_thread_once([&] { ++started; }));
  EXPECT_EQ(started, 0);
}

TEST(CreateAppTest, StopBeforeListenEndsListenAtOnce) {
  TempDir dir;
  BackgroundTasks tasks;
  auto app = create_app(test_config(dir.path()), tasks);
  ASSERT_GT(app->bind("127.0.0.1", 0), 0);
  EXPECT_TRUE(app->wait_until_listening(std::chrono::milliseconds(0)));
  app->stop();
  // The earlier stop has to be remembered, or this call would block the test.
  EXPECT_TRUE(app->listen());
}

TEST(CreateAppTest, BindFailsOnAPortInUse) {
  TestServer running;
  TempDir dir;
  BackgroundTasks tasks;
  auto app = create_app(test_config(dir.path()), tasks);
  EXPECT_EQ(app->bind("127.0.0.1", running.port()), -1);
  EXPECT_FALSE(app->listen());
}

TEST(DisplayFiltersTest, TemplatesFormatDatesAndTimes) {
  TempDir dir;
  std::ofstream(dir.path() / "f.html")
      << "{{#fecha_corta}}{{fecha}}{{/fecha_corta}} {{#hora_corta}}{{hora}}{{/hora_corta}}|"
         "{{#fecha_corta}}{{nada}}{{/fecha_corta}}|{{#fecha_corta}}{{raro}}{{/fecha_corta}}";
  Templates templates(dir.path());
  register_display_filters(templates);
  const nlohmann::json data = {
      {"fecha", "2024-03-07 14:30:00"}, {"hora", "09:05:30"}, {"raro", "<b>07/03/2024"}};
  // `nada` is not in the data and gives an empty text; `raro` is no date, so it passes through
  // unformatted and is still escaped.
  EXPECT_EQ(templates.render("f.html", to_mustache(data)), "07/03/2024 09:05||&lt;b&gt;07/03/2024");
}

}  // namespace
}  // namespace orvalis::testing
