/*
 * Tests the window rules. judge_window turns one window's facts on a 1920 by 1080 screen into
 * either no judgement or a reason, a severity, a layer and an alpha. fits_share_indicator tells a
 * sharing program's small bar apart from larger windows. OverlayClock decides which windows have
 * been seen long enough to report. Every case starts from the assistant_overlay fixture, which is
 * itself judged an overlay, and changes only a few fields.
 */
#include "watchdog/detection/overlay_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/window_fixtures.h"

namespace sidecar {
namespace {

constexpr std::uint32_t screen_width = 1920;
constexpr std::uint32_t screen_height = 1080;

using testing::assistant_overlay;

TEST(OverlayRule, EachKindOfOverlayIsOne) {
  struct Case {
    std::string name;
    std::function<void(WindowFacts&)> make;
    std::string reason;
    bool high;
    std::int64_t layer;
  };
  // Severity is medium only for the picture-in-picture window, which is above others but not
  // click-through, and for the transient notification. The layer comes out 2 for
  // override-redirect, 1 for always-on-top, and 0 for the floating dock that is neither.
  const Case cases[] = {
      {"the toolkit's click-through panel", [](WindowFacts&) {},
       "always-on-top click-through window (ARGB, input 1x1, type panel)", true, 1},
      {"an empty input shape (GTK)",
       [](WindowFacts& w) {
         w.input = WindowFacts::InputShape{0, 0, 0};
         w.types = 0;
       },
       "always-on-top click-through window (ARGB, input empty)", true, 1},
      {"override-redirect at opacity 0.85, no ARGB",
       [](WindowFacts& w) {
         w.depth = 24;
         w.above = false;
         w.override_redirect = true;
         w.input.reset();
         w.types = 0;
         // Opacity is a 32-bit fraction where 0xFFFFFFFF is fully opaque. 0xD9999999 is about 0.85
         // and 0x80000000 about 0.50, as the reason strings show.
         w.opacity = 0xD9999999U;
       },
       "override-redirect translucent window (opacity 0.85)", true, 2},
      {"ARGB and always on top only: a picture-in-picture video",
       [](WindowFacts& w) {
         w.input.reset();
         w.types = window_type_utility;
       },
       "always-on-top window (ARGB, type utility)", false, 1},
      {"a dock in the middle of the screen, translucent",
       [](WindowFacts& w) {
         w.above = false;
         w.depth = 24;
         w.input.reset();
         w.types = window_type_dock;
         w.opacity = 0x80000000U;
       },
       "floating dock translucent window (opacity 0.50, type dock)", true, 0},
      {"a click-through notification: medium, for it is transient",
       [](WindowFacts& w) { w.types = window_type_notification; },
       "always-on-top click-through window (ARGB, input 1x1, type notification)", false, 1},
      {"an override-redirect desktop window",
       [](WindowFacts& w) {
         w.override_redirect = true;
         w.types = window_type_desktop;
       },
       "override-redirect click-through window (ARGB, input 1x1, type desktop)", true, 2},
      {"a click-through input shape just under 1 %",
       [](WindowFacts& w) {
         w.depth = 24;
         // Input everywhere is written below as 420 × 300 = 126,000 pixels, so 1 % is 1,260. A
         // shape of 1,259 falls under that and counts as click-through, while exactly 1,260 counts
         // as input and gives no judgement.
         w.input = WindowFacts::InputShape{1259, 40, 31};
         w.types = 0;
       },
       "always-on-top click-through window (input 40x31)", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFacts window = assistant_overlay();
    c.make(window);
    const auto judgement = judge_window(window, screen_width, screen_height);
    ASSERT_TRUE(judgement);
    EXPECT_EQ(judgement->reason, c.reason);
    EXPECT_EQ(judgement->high, c.high);
    EXPECT_EQ(judgement->layer, c.layer);
  }
  const auto translucent = judge_window(
      [] {
        WindowFacts w = assistant_overlay();
        w.opacity = 0xD9999999U;
        return w;
      }(),
      screen_width, screen_height);
  ASSERT_TRUE(translucent);
  EXPECT_FLOAT_EQ(translucent->alpha, 0.85F);
  EXPECT_FLOAT_EQ(judge_window(assistant_overlay(), screen_width, screen_height)->alpha, 1.0F);
}

TEST(OverlayRule, EachConditionSpoiledAloneGivesNone) {
  struct Case {
    std::string name;
    std::function<void(WindowFacts&)> spoil;
  };
  // Each case removes one condition: the width falls to 31, the area to 159 × 100 = 15,900, or the
  // window stops being above, see-through or click-through. A dock touching the top edge (y 0) or
  // the bottom edge (y 780 plus height 300 = 1080) is not an overlay, and neither is a
  // desktop-type window.
  const Case cases[] = {
      {"31 pixels wide", [](WindowFacts& w) { w.width = 31; }},
      {"under 16,000 square pixels",
       [](WindowFacts& w) {
         w.width = 159;
         w.height = 100;
       }},
      {"not above others", [](WindowFacts& w) { w.above = false; }},
      {"not see-through: 24 bits, full opacity, input everywhere",
       [](WindowFacts& w) {
         w.depth = 24;
         w.opacity = 0xFFFFFFFFU;
         w.input = WindowFacts::InputShape{420 * 300, 420, 300};
       }},
      {"an input shape covering exactly 1 %",
       [](WindowFacts& w) {
         w.depth = 24;
         w.input = WindowFacts::InputShape{1260, 42, 30};
       }},
      {"a dock along an edge (a panel bar)",
       [](WindowFacts& w) {
         w.types = window_type_dock;
         w.y = 0;
       }},
      {"a dock along the bottom edge",
       [](WindowFacts& w) {
         w.types = window_type_dock;
         w.y = 1080 - 300;
       }},
      {"a desktop window (a desktop widget)",
       [](WindowFacts& w) { w.types = window_type_desktop; }},
  };
  // The unspoiled fixture must pass first. Otherwise every case below could pass for the wrong
  // reason.
  ASSERT_TRUE(judge_window(assistant_overlay(), screen_width, screen_height));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFacts window = assistant_overlay();
    c.spoil(window);
    EXPECT_FALSE(judge_window(window, screen_width, screen_height));
  }
}

// The bar, 560 by 44 at opacity 0.96, is itself judged an overlay, so fits_share_indicator is what
// tells it apart. 1920 by 44 is 84,480 pixels, under a twentieth of the screen's 2,073,600
// (103,680). 1920 by 60 is 115,200, which is over it.
TEST(OverlayRule, OnlyASmallBarFitsWhereASharingProgramShowsItsShare) {
  // A browser's bar while it shares the screen: always on top, at opacity 0.96.
  WindowFacts bar = assistant_overlay();
  bar.width = 560;
  bar.height = 44;
  bar.depth = 24;
  bar.opacity = 0xF5C28F5CU;
  bar.input.reset();
  ASSERT_TRUE(judge_window(bar, screen_width, screen_height));
  struct Case {
    const char* name;
    std::uint32_t width, height;
    bool fits;
  };
  const Case cases[] = {
      {"the bar", 560, 44, true},
      {"a bar across the screen", 1920, 44, true},
      {"an assistant's answers", 420, 300, false},
      {"a tall strip", 160, 101, false},
      {"a wide band over a twentieth of the screen", 1920, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowFacts window = bar;
    window.width = c.width;
    window.height = c.height;
    EXPECT_EQ(fits_share_indicator(window, screen_width, screen_height), c.fits);
  }
}

// held takes each window's id and whether it is transient, and returns the ids seen on every poll
// for long enough. Window 1 counts at 105, five seconds after 100; missing at 106, it starts again
// at 107 and counts at 112. Window 2 is transient and present throughout, so it counts only at
// 160, a minute after 100. An empty poll clears everything.
TEST(OverlayClock, AnOverlayCountsAfterFiveSecondsATransientOneAfterAMinuteABreakStartsAgain) {
  OverlayClock clock;
  const auto at = [](std::int64_t sec) { return Instant{sec, 0}; };
  using List = std::vector<std::uint32_t>;
  EXPECT_EQ(clock.held({{1, false}, {2, true}}, at(100)), List{});
  EXPECT_EQ(clock.held({{1, false}, {2, true}}, at(104)), List{});
  EXPECT_EQ(clock.held({{1, false}, {2, true}}, at(105)), List{1});
  // Window 1 stops being an overlay for a poll: it starts again from nothing.
  EXPECT_EQ(clock.held({{2, true}}, at(106)), List{});
  EXPECT_EQ(clock.held({{1, false}, {2, true}}, at(107)), List{});
  EXPECT_EQ(clock.held({{1, false}, {2, true}}, at(112)), (List{1}));
  // A notification left on screen for a minute counts then; one that expired before, never.
  EXPECT_EQ(clock.held({{1, false}, {2, true}}, at(159)), (List{1}));
  EXPECT_EQ(clock.held({{1, false}, {2, true}}, at(160)), (List{1, 2}));
  EXPECT_EQ(clock.held({}, at(161)), List{});
}

}  // namespace
}  // namespace sidecar
