#include "illuminance/range.h"

namespace {

constexpr double kCountsPerLux = 1.2;
constexpr std::uint8_t kStandardMtreg = 69;

// The longest a measurement on the range takes, in microseconds: 180 ms at
// MTreg 69 (the datasheet's most), in proportion to the MTreg, with a margin.
constexpr unsigned kDarkMostUs = 700000;      // 663 ms
constexpr unsigned kStandardMostUs = 200000;  // 180 ms
constexpr unsigned kWideMostUs = 100000;      // 81 ms
// A change of MTreg alone: the measurement under way ends on the old range
// (up to 180 ms), the next runs on the new one (up to 81 ms).
constexpr unsigned kMtregChangeUs = 300000;

}  // namespace

RangeSetting SettingOf(Range range) {
  switch (range) {
    case Range::kDark:
      return {kContinuousHigh2, 254};
    case Range::kWide:
      return {kContinuousHigh, 31};
    case Range::kStandard:
      break;
  }
  return {kContinuousHigh, kStandardMtreg};
}

double CountToLux(std::uint16_t count, Range range) {
  const RangeSetting setting = SettingOf(range);
  double lux = static_cast<double>(count) / kCountsPerLux;
  if (setting.mtreg != kStandardMtreg) lux = lux * kStandardMtreg / setting.mtreg;
  return setting.mode == kContinuousHigh2 ? lux / 2 : lux;
}

NextRange AfterCount(std::uint16_t count, Range range) {
  const double lux = CountToLux(count, range);
  switch (range) {
    case Range::kDark:
      if (count == kFullScale) return {Range::kStandard, true};
      if (lux >= kDarkUpToLux) return {Range::kStandard, false};
      break;
    case Range::kStandard:
      if (count == kFullScale) return {Range::kWide, true};
      if (lux < kDarkBelowLux) return {Range::kDark, true};
      break;
    case Range::kWide:
      if (count != kFullScale && lux < kWideDownToLux) return {Range::kStandard, false};
      break;
  }
  return {range, false};
}

bool ChangeRestarts(Range from, Range to) {
  return SettingOf(from).mode != SettingOf(to).mode || from == Range::kDark || to == Range::kDark;
}

unsigned SettleUs(Range from, Range to) {
  if (!ChangeRestarts(from, to)) return kMtregChangeUs;
  switch (to) {
    case Range::kDark:
      return kDarkMostUs;
    case Range::kWide:
      return kWideMostUs;
    case Range::kStandard:
      break;
  }
  return kStandardMostUs;
}
