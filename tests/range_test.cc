// The sensor's ranges: the count in lux on each, and which range a count asks
// for next.

#include "illuminance/range.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

TEST(CountToLux, ExactlyTheCountTimesTheFactorOfItsModeAndMtreg) {
  struct Case {
    std::uint16_t count;
    Range range;
    double lux;
    const char* logged;
  };
  for (const Case& c : {
           Case{0, Range::kStandard, 0.0, "0.00"},
           Case{300, Range::kStandard, 250.0, "250.00"},
           Case{1, Range::kStandard, 1 / 1.2, "0.83"},
           Case{0xFFFF, Range::kStandard, 54612.5, "54612.50"},
           Case{269, Range::kWide, 269 / 1.2 * 69 / 31, "498.95"},
           Case{0xFFFF, Range::kWide, 54612.5 * 69 / 31, "121556.85"},
           // Mode 2 halves the step, MTreg 254 divides it by 254 / 69 more.
           Case{1, Range::kDark, 1 / 1.2 * 69 / 254 / 2, "0.11"},
           Case{2, Range::kDark, 2 / 1.2 * 69 / 254 / 2, "0.23"},
           Case{18, Range::kDark, 18 / 1.2 * 69 / 254 / 2, "2.04"},
           Case{0xFFFF, Range::kDark, 54612.5 * 69 / 254 / 2, "7417.84"},
       }) {
    EXPECT_DOUBLE_EQ(CountToLux(c.count, c.range), c.lux) << c.count;
    EXPECT_EQ(fmt::format("{:.2f}", CountToLux(c.count, c.range)), c.logged) << c.count;
  }
}

TEST(AfterCount, TheRangeThatMeasuresTheLightWithHysteresis) {
  struct Case {
    std::uint16_t count;
    Range on;
    NextRange next;
  };
  const auto lux_on = [](double lux, Range range) {
    return static_cast<std::uint16_t>(lux / CountToLux(1, range) + 0.5);
  };
  const auto dark = [](bool now) { return NextRange{Range::kDark, now}; };
  const auto standard = [](bool now) { return NextRange{Range::kStandard, now}; };
  const auto wide = [](bool now) { return NextRange{Range::kWide, now}; };
  for (const Case& c : {
           // The standard range: dark under 10 lx is measured again finer at once.
           Case{0, Range::kStandard, dark(true)},
           Case{11, Range::kStandard, dark(true)},          // 9.17 lx
           Case{12, Range::kStandard, standard(false)},     // 10.00 lx
           Case{600, Range::kStandard, standard(false)},    // 500 lx
           Case{65534, Range::kStandard, standard(false)},  // just under the top
           Case{0xFFFF, Range::kStandard, wide(true)},
           // The dark range up to 50 lx; beyond its top measured again at once.
           Case{0, Range::kDark, dark(false)},
           Case{lux_on(49.9, Range::kDark), Range::kDark, dark(false)},
           Case{lux_on(50.0, Range::kDark), Range::kDark, standard(false)},
           Case{lux_on(7000, Range::kDark), Range::kDark, standard(false)},
           Case{0xFFFF, Range::kDark, standard(true)},
           // The wide range down to 40,000 lx.
           Case{lux_on(40001, Range::kWide), Range::kWide, wide(false)},
           Case{lux_on(39990, Range::kWide), Range::kWide, standard(false)},
           Case{0xFFFF, Range::kWide, wide(false)},
       }) {
    const NextRange next = AfterCount(c.count, c.on);
    EXPECT_EQ(next.range, c.next.range) << c.count << " on " << static_cast<int>(c.on);
    EXPECT_EQ(next.now, c.next.now) << c.count << " on " << static_cast<int>(c.on);
  }
}

}  // namespace
