/*
 * Checks how the login window gives way to the bubble by running the window switch against a host
 * that only writes down what it is asked to do. Each login case sets which windows exist, what the
 * monitor query answers and whether posting fails, then compares the recorded calls, order
 * included. The placement arithmetic is tested apart, with plain numbers and no host.
 */
#include "host/window_switch.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace dorvex {
namespace {

// Records window operations in order, as the host would carry them out.
class RecordingHost : public AppHost {
 public:
  // The transparent comparator lets has_window look up a string_view without building a string.
  std::set<std::string, std::less<>> windows{"login", "bubble"};
  Result<std::optional<MonitorSize>> monitor = std::optional<MonitorSize>(MonitorSize{1920, 1080});
  bool posting_fails = false;
  std::vector<std::string> calls;

  Status emit(std::string_view, std::string_view) override { return {}; }
  bool has_window(std::string_view l) override { return windows.contains(l); }
  Status hide_window(std::string_view l) override { return record("hide " + std::string(l)); }
  Status show_window(std::string_view l) override { return record("show " + std::string(l)); }
  Result<std::optional<MonitorSize>> current_monitor(std::string_view) override {
    // Noted without record(), so posting_fails does not touch the query: its outcome comes from
    // the monitor field alone.
    calls.push_back("monitor");
    return monitor;
  }
  Status set_outer_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    return record("move " + std::string(l) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  Status start_dragging(std::string_view l) override { return record("drag " + std::string(l)); }

 private:
  Status record(std::string call) {
    // The call is noted before the failure is returned, so a test also sees the attempts that
    // failed.
    calls.push_back(std::move(call));
    if (posting_fails) return fail("the event loop is no longer running");
    return {};
  }
};

TEST(WindowSwitch, BubblePlacement) {
  // The rows fit a bubble 64 wide, centred, with its top 100 above the monitor's bottom edge:
  // (1920 - 64) / 2 = 928 and 1080 - 100 = 980. Halves round down, below zero too: a width of 1365
  // gives 650.5 and so 650, a width of 1 gives -31.5 and so -32. With a third value of 2 both
  // distances double: (1920 - 128) / 2 = 896 and 1080 - 200 = 880.
  const std::pair<MonitorSize, Point> rows[] = {
      {{1920, 1080}, {928, 980}},
      {{2560, 1440}, {1248, 1340}},
      {{1365, 768}, {650, 668}},
      {{3840, 2160}, {1888, 2060}},
      {{1, 1}, {-32, -99}},
      // Larger text: the distances grow with the bubble; smaller text never shrinks them.
      {{1920, 1080, 2}, {896, 880}},
      {{1920, 1080, 1.5}, {912, 930}},
      {{1920, 1080, 0.8}, {928, 980}},
  };
  for (auto [monitor, expected] : rows)
    EXPECT_EQ(bubble_position(monitor), expected) << monitor.width;
}

TEST(WindowSwitch, LoginSuccessCases) {
  struct Row {
    const char* name;
    std::set<std::string, std::less<>> windows;
    Result<std::optional<MonitorSize>> monitor;
    bool posting_fails;
    std::vector<std::string> calls;
  };
  std::vector<Row> rows;
  rows.push_back({"both windows",
                  {"login", "bubble"},
                  std::optional(MonitorSize{1920, 1080}),
                  false,
                  {"hide login", "show bubble", "monitor", "move bubble 928,980"}});
  rows.push_back({"login destroyed",
                  {"bubble"},
                  std::optional(MonitorSize{2560, 1440}),
                  false,
                  {"show bubble", "monitor", "move bubble 1248,1340"}});
  rows.push_back({"bubble destroyed",
                  {"login"},
                  std::optional(MonitorSize{1920, 1080}),
                  false,
                  {"hide login"}});
  rows.push_back({"no monitor",
                  {"login", "bubble"},
                  std::optional<MonitorSize>{},
                  false,
                  {"hide login", "show bubble", "monitor"}});
  // A failed query has the same effect as a missing monitor: the bubble is shown and no move
  // follows.
  rows.push_back({"monitor query fails",
                  {"login", "bubble"},
                  fail("gone"),
                  false,
                  {"hide login", "show bubble", "monitor"}});
  // One failed post must not stop the next: the whole sequence is still attempted.
  rows.push_back({"every post fails",
                  {"login", "bubble"},
                  std::optional(MonitorSize{1365, 768}),
                  true,
                  {"hide login", "show bubble", "monitor", "move bubble 650,668"}});
  for (auto& row : rows) {
    auto host = std::make_shared<RecordingHost>();
    host->windows = row.windows;
    host->monitor = row.monitor;
    host->posting_fails = row.posting_fails;
    AppHandle app(host);
    on_login_success(app);
    EXPECT_EQ(host->calls, row.calls) << row.name;
  }
}

TEST(WindowSwitch, HideLoginAndStartDragActOnLoginOnly) {
  auto host = std::make_shared<RecordingHost>();
  AppHandle app(host);
  EXPECT_TRUE(hide_login(app));
  EXPECT_TRUE(start_drag(app));
  EXPECT_EQ(host->calls, (std::vector<std::string>{"hide login", "drag login"}));

  host->calls.clear();
  host->windows = {"bubble"};
  EXPECT_TRUE(hide_login(app)) << "no login window answers null";
  EXPECT_TRUE(start_drag(app));
  EXPECT_TRUE(host->calls.empty());

  host->windows = {"login", "bubble"};
  host->posting_fails = true;
  auto hidden = hide_login(app);
  // ASSERT and not EXPECT, because the next line reads error(), which needs a failed result.
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "the event loop is no longer running");
}

}  // namespace
}  // namespace dorvex
