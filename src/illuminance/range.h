#ifndef LIGHT_TEST_SRC_ILLUMINANCE_RANGE_H_
#define LIGHT_TEST_SRC_ILLUMINANCE_RANGE_H_

#include <cstdint>

// The sensor's measuring ranges, and when to go from one to another.
//
// The chip counts light for a time set by its measurement time register
// (MTreg, 69 after power-on), in high-resolution mode (1.2 counts a lux at
// MTreg 69) or in high-resolution mode 2 (twice as many). A count is at most
// 65535, so a longer time or mode 2 measures finer and a shorter time
// further:
//
//   range     mode  MTreg  lx a count  up to lx   measuring time (typical, most)
//   dark      2       254    0.1132     7417.84   442 ms, 663 ms
//   standard  1        69    0.8333    54612.50   120 ms, 180 ms
//   wide      1        31    1.8548   121556.85    54 ms,  81 ms
//
// The standard range is the chip's own setting and serves everything from
// 10 lx up to full shade; the dark range serves the dusk and the night, the
// wide one full sun.

enum class Range { kDark, kStandard, kWide };

struct RangeSetting {
  std::uint8_t mode;  // the continuous measurement command
  std::uint8_t mtreg;
};

constexpr std::uint8_t kContinuousHigh = 0x10;
constexpr std::uint8_t kContinuousHigh2 = 0x11;
// A count at the top of a range is light at or above the range's top.
constexpr std::uint16_t kFullScale = 0xFFFF;
// The standard range goes to the dark one below 10 lx, and the dark one
// back at 50 lx: light that hovers between them stays where it is. The wide
// range goes back to the standard one below 40,000 lx, well under the
// standard top, for the same reason. (Measured lux, before calibration.)
constexpr double kDarkBelowLux = 10.0;
constexpr double kDarkUpToLux = 50.0;
constexpr double kWideDownToLux = 40000.0;

RangeSetting SettingOf(Range range);

// Lux for a count measured on `range`: exactly count / 1.2 on the standard
// range, and scaled by the mode and the MTreg on the others.
double CountToLux(std::uint16_t count, Range range);

// Where to measure after a count on `range`: on `range` again, or on another
// one. With `now`, the count does not stand (light beyond a range that is
// not the widest, or dark on the standard range, which the dark one measures
// finer): it is measured again on the other range at once. Otherwise the
// count stands and the next one is measured on `range`.
struct NextRange {
  Range range;
  bool now;
};
NextRange AfterCount(std::uint16_t count, Range range);

// Whether a change of range starts the chip afresh (power down, power on,
// the new MTreg and mode), which a change of mode needs; between the
// standard and the wide range only the MTreg is written.
bool ChangeRestarts(Range from, Range to);

// Microseconds from a change until the chip holds a count measured wholly
// on the new range: after a restart, the new range's longest measurement;
// else the one under way on the old range and then one on the new.
unsigned SettleUs(Range from, Range to);

#endif  // LIGHT_TEST_SRC_ILLUMINANCE_RANGE_H_
