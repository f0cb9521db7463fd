/*
 * Tests watch_appearance and AppearanceWatch. The first reading is only remembered. A later
 * reading emits "appearance-changed" with the whole reading as JSON when any member differs from
 * the last one. A failing event sink does not stop the loop.
 */
#include "app/appearance_watcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/app.hpp"

namespace tw {
namespace {

// Members in payload order: material, transparencyEnabled, batterySaver, reduceTransparency,
// systemTheme. kDark differs from kLight only in the theme, and kSaver in the two middle flags.
const Appearance kLight{"none", true, false, false, "light"};
const Appearance kDark{"none", true, false, false, "dark"};
const Appearance kSaver{"none", true, true, true, "light"};

struct Emitted {
  std::string event;
  std::string payload;
};

// Runs the watcher over a fixed list of readings; the pause ends the loop when the readings run out.
std::vector<Emitted> watch(const std::vector<Appearance>& readings) {
  Runtime runtime;
  ManualClock clock(0);
  App app(runtime, clock);
  std::vector<Emitted> emitted;
  app.set_event_sink([&](std::string_view event, const std::string& payload) {
    emitted.push_back({std::string(event), payload});
  });
  std::size_t next = 0;
  // readings.at throws past the end, so the continue condition must stop the loop exactly when the
  // list is used up, which the check on `next` confirms.
  watch_appearance(app, [&] { return readings.at(next++); }, [&] { return next < readings.size(); });
  EXPECT_EQ(next, readings.size());
  return emitted;
}

TEST(AppearanceWatcher, EmitsOnlyWhenAMemberChanged) {
  EXPECT_TRUE(watch({kDark}).empty()) << "the first reading is never announced";
  EXPECT_TRUE(watch({kLight, kLight, kLight}).empty());

  // Light is remembered and its repeat is silent; dark emits and its repeat is silent; the saver
  // reading emits, making two events.
  const auto emitted = watch({kLight, kLight, kDark, kDark, kSaver});
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "appearance-changed");
  EXPECT_EQ(emitted[0].payload, R"({"material":"none","transparencyEnabled":true,"batterySaver":false,)"
                                R"("reduceTransparency":false,"systemTheme":"dark"})");
  EXPECT_EQ(emitted[1].payload, R"({"material":"none","transparencyEnabled":true,"batterySaver":true,)"
                                R"("reduceTransparency":true,"systemTheme":"light"})");
}

TEST(AppearanceWatcher, EveryMemberCounts) {
  AppearanceWatch watch_state(kLight);
  const Appearance one_member_changed[] = {
      {"mica", true, false, false, "light"}, {"none", false, false, true, "light"},
      {"none", true, true, false, "light"},  {"none", true, false, true, "light"},
      kDark,
  };
  // Each reading differs from kLight in one member, so it is returned, and the step back to kLight
  // is a change too.
  for (const Appearance& changed : one_member_changed) {
    EXPECT_EQ(watch_state.next(changed), changed);
    EXPECT_EQ(watch_state.next(kLight), kLight);
  }
  EXPECT_EQ(watch_state.next(kLight), std::nullopt);
}

TEST(AppearanceWatcher, AFailingEmissionDoesNotStopTheWatcher) {
  Runtime runtime;
  ManualClock clock(0);
  App app(runtime, clock);
  int attempts = 0;
  app.set_event_sink([&](std::string_view, const std::string&) {
    ++attempts;
    throw std::runtime_error("page gone");
  });
  const std::vector<Appearance> readings{kLight, kDark, kLight, kLight};
  std::size_t next = 0;
  watch_appearance(app, [&] { return readings.at(next++); }, [&] { return next < readings.size(); });
  // Dark and then light each fail to emit, and the last light matches the previous reading. Had
  // the failed dark not been recorded, the third reading would have matched light and the count
  // would be 1.
  EXPECT_EQ(attempts, 2) << "the failed reading still became the last known one";
}

}  // namespace
}  // namespace tw
