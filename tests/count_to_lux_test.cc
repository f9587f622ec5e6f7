// The conversion from the sensor's count to lux, on either range.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "illuminance/illuminance.h"

namespace {

TEST(ScaledLux, DividesByOnePointTwoAndScalesByTheMeasurementTime) {
  struct Case {
    std::uint16_t count;
    std::uint8_t mtreg;
    double lux;
  };
  for (const Case& c : {Case{0, 69, 0.0}, Case{300, 69, 250.0}, Case{1, 69, 1 / 1.2},
                        Case{0xFFFF, 69, 54612.5}, Case{0, 31, 0.0},
                        Case{0xFFFF, 31, 54612.5 * 69 / 31}, Case{269, 31, 269 / 1.2 * 69 / 31}}) {
    EXPECT_DOUBLE_EQ(ScaledLux(c.count, c.mtreg), c.lux) << c.count << " at " << int(c.mtreg);
  }
  // The tops of the two ranges, as the log says them.
  EXPECT_EQ(fmt::format("{:.2f}", ScaledLux(0xFFFF, 69)), "54612.50");
  EXPECT_EQ(fmt::format("{:.2f}", ScaledLux(0xFFFF, 31)), "121556.85");
}

}  // namespace
