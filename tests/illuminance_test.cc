// The driver against the simulated sensor, at the system-call boundary.

#include "illuminance/illuminance.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "illuminance/range.h"
#include "simulated_sensor.h"

namespace {

using Kind = Transaction::Kind;
using std::chrono::microseconds;

// A transaction reduced to what the bus protocol is about.
struct Step {
  Kind kind;
  unsigned address;
  std::vector<std::uint8_t> data;
  long result;
  bool operator==(const Step& o) const {
    return kind == o.kind && address == o.address && data == o.data && result == o.result;
  }
};

void PrintTo(const Step& s, std::ostream* os) {
  *os << KindName(s.kind) << "@0x" << std::hex << s.address;
  for (auto b : s.data) *os << " " << static_cast<int>(b);
  *os << std::dec << " -> " << s.result;
}

std::vector<Step> Steps(const std::vector<Transaction>& transactions) {
  std::vector<Step> steps;
  for (const Transaction& t : transactions) steps.push_back({t.kind, t.address, t.data, t.result});
  return steps;
}

const Step kOpenBus{Kind::kOpen, 0, {}, 0};
Step Select(unsigned address, long result = 0) { return {Kind::kSelect, address, {}, result}; }
Step Write(unsigned address, std::uint8_t byte, bool ack = true) {
  return {Kind::kWrite, address, {byte}, ack ? 1 : -1};
}
// MTreg 69 is 0b010'00101: 0x40 | 0b010, then 0x60 | 0b00101.
std::vector<Step> Mtreg(unsigned address, unsigned mtreg) {
  return {Write(address, 0x40 | mtreg >> 5), Write(address, 0x60 | (mtreg & 0x1F))};
}
std::vector<Step> Wake(unsigned address) {
  return {Select(address),      Write(address, 0x01), Write(address, 0x07),
          Write(address, 0x10), Write(address, 0x42), Write(address, 0x65)};
}
std::vector<Step> Concat(std::vector<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

microseconds Gap(const Transaction& from, const Transaction& to) {
  return std::chrono::duration_cast<microseconds>(to.time - from.time);
}

// Runs Open with standard output captured; returns its result and the output.
struct OpenOutcome {
  bool opened;
  std::string console;
  std::chrono::steady_clock::time_point returned;
};
OpenOutcome CapturedOpen(Illuminance& illuminance) {
  testing::internal::CaptureStdout();
  const bool opened = illuminance.Open();
  const auto returned = std::chrono::steady_clock::now();
  return {opened, testing::internal::GetCapturedStdout(), returned};
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(IlluminanceOpen, WakesThePrimaryAddressWithItsPausesAndSettles) {
  SimulatedSensor sensor;
  sensor.SetCount(300);
  Illuminance illuminance;
  const OpenOutcome outcome = CapturedOpen(illuminance);

  ASSERT_TRUE(outcome.opened);
  const auto log = sensor.Transactions();
  EXPECT_EQ(Steps(log), Concat({{kOpenBus}, Wake(0x23)}));
  for (std::size_t i = 2; i + 1 < log.size(); ++i) {
    EXPECT_GE(Gap(log[i], log[i + 1]), microseconds(1000)) << "after wake byte " << i - 1;
  }
  EXPECT_GE(std::chrono::duration_cast<microseconds>(outcome.returned - log.back().time),
            microseconds(1000 + 300000));
  EXPECT_EQ(sensor.power(), SimulatedSensor::Power::kMeasuring);
  EXPECT_EQ(Count(outcome.console, "Open /dev/i2c-0 succeeded.\n"), 1);
  EXPECT_EQ(Count(outcome.console, "Current I2C address: 0x23\n"), 1);
  // The settle time covers the first measurement: the first reading is real.
  EXPECT_DOUBLE_EQ(illuminance.Read(), 250.0);
}

// A NACK on any wake byte at 0x23 restarts the whole sequence at 0x5C, with
// no pause after the refused byte. A pause would make every gap at least the
// wake pause; a loaded machine can stretch one gap without it, so the fastest
// of up to three opens is judged.
class IlluminanceFallback : public testing::TestWithParam<int> {};

TEST_P(IlluminanceFallback, RestartsTheWakeSequenceAtTheSecondaryAddress) {
  const int refused = GetParam();
  std::vector<Step> expected = {kOpenBus, Select(0x23)};
  for (int i = 0; i < refused; ++i) {
    expected.push_back(Write(0x23, Illuminance::kWakeSequence[i], i + 1 < refused));
  }
  expected = Concat({expected, Wake(0x5C)});
  const std::size_t nack = 1 + refused;
  microseconds fastest = microseconds::max();
  for (int attempt = 0; attempt < 3 && fastest >= microseconds(1000); ++attempt) {
    SimulatedSensor sensor;
    sensor.SetAddresses({0x23, 0x5C});
    sensor.NackWrite(refused);
    Illuminance illuminance;
    const OpenOutcome outcome = CapturedOpen(illuminance);

    ASSERT_TRUE(outcome.opened);
    const auto log = sensor.Transactions();
    ASSERT_EQ(Steps(log), expected);
    fastest = std::min(fastest, Gap(log[nack], log[nack + 1]));
    EXPECT_EQ(Count(outcome.console, "Current I2C address: 0x5c\n"), 1);
  }
  EXPECT_LT(fastest.count(), 1000) << "microseconds after the NACK: paused";
}

INSTANTIATE_TEST_SUITE_P(OnWakeByte, IlluminanceFallback, testing::Values(1, 2, 3));

TEST(IlluminanceOpen, SensorOnlyAtTheSecondaryAddress) {
  SimulatedSensor sensor;
  sensor.SetAddresses({0x5C});
  sensor.SetCount(0x1234);
  Illuminance illuminance;
  const OpenOutcome outcome = CapturedOpen(illuminance);

  ASSERT_TRUE(outcome.opened);
  EXPECT_EQ(Steps(sensor.Transactions()),
            Concat({{kOpenBus, Select(0x23), Write(0x23, 0x01, false)}, Wake(0x5C)}));
  EXPECT_DOUBLE_EQ(illuminance.Read(), 0x1234 / 1.2);
}

TEST(IlluminanceOpen, NoSensorPowersDownClosesAndNamesTheSecondaryAddress) {
  SimulatedSensor sensor;
  sensor.SetAddresses({});
  Illuminance illuminance;
  const OpenOutcome outcome = CapturedOpen(illuminance);

  EXPECT_FALSE(outcome.opened);
  EXPECT_EQ(Steps(sensor.Transactions()),
            (std::vector<Step>{kOpenBus, Select(0x23), Write(0x23, 0x01, false), Select(0x5C),
                               Write(0x5C, 0x01, false), Write(0x5C, 0x00, false)}));
  EXPECT_EQ(Count(outcome.console, "Current I2C address: 0x5c\n"), 1);
  EXPECT_EQ(sensor.OpenDescriptors(), 0) << "the bus was left open";
  EXPECT_EQ(illuminance.Read(), 0.0);
}

TEST(IlluminanceOpen, NoBusDeviceLogsOnlyTheError) {
  SimulatedSensor no_bus(false);
  Illuminance illuminance;
  const OpenOutcome outcome = CapturedOpen(illuminance);

  EXPECT_FALSE(outcome.opened);
  EXPECT_EQ(Count(outcome.console, "\n"), 1) << outcome.console;
  EXPECT_NE(outcome.console.find("[error] [illuminance.cc:"), std::string::npos);
  EXPECT_NE(outcome.console.find("] Open /dev/i2c-0 error!\n"), std::string::npos);
  EXPECT_EQ(illuminance.Read(), 0.0);
}

// An address held by a kernel driver (EBUSY) is no sensor of ours: nothing
// may be written through a selection that did not take.
TEST(IlluminanceOpen, RefusedSelectionCountsAsNoAnswer) {
  SimulatedSensor sensor;
  sensor.SetAddresses({0x23, 0x5C});
  sensor.RefuseSelection(0x23);
  Illuminance illuminance;
  const OpenOutcome outcome = CapturedOpen(illuminance);

  ASSERT_TRUE(outcome.opened);
  EXPECT_EQ(Steps(sensor.Transactions()), Concat({{kOpenBus, Select(0x23, -1)}, Wake(0x5C)}));
  EXPECT_EQ(Count(outcome.console, "Current I2C address: 0x5c\n"), 1);
}

TEST(IlluminanceOpen, BothSelectionsRefusedWritesNoWakeByte) {
  SimulatedSensor sensor;
  sensor.RefuseSelection(0x23);
  sensor.RefuseSelection(0x5C);
  Illuminance illuminance;
  const OpenOutcome outcome = CapturedOpen(illuminance);

  EXPECT_FALSE(outcome.opened);
  for (const Transaction& t : sensor.Transactions()) {
    if (t.kind == Kind::kWrite) {
      EXPECT_EQ(t.data, std::vector<std::uint8_t>{0x00});
    }
  }
  EXPECT_EQ(sensor.power(), SimulatedSensor::Power::kDown);
  EXPECT_EQ(Count(outcome.console, "Current I2C address: 0x5c\n"), 1);
}

TEST(IlluminanceRead, TakesTheHighByteFirstFromTheBus) {
  SimulatedSensor sensor;
  sensor.SetCounts({0x012C, 0xFFFE, 0x0100});
  Illuminance illuminance;
  ASSERT_TRUE(CapturedOpen(illuminance).opened);
  EXPECT_DOUBLE_EQ(illuminance.Read(), 250.0);
  EXPECT_DOUBLE_EQ(illuminance.Read(), 0xFFFE / 1.2);
  EXPECT_DOUBLE_EQ(illuminance.Read(), 256 / 1.2);
}

// One Read with standard output captured: what it returned, logged, sent
// over the bus and how long it took.
struct ReadOutcome {
  double lux;
  std::string console;
  std::vector<Step> steps;
  std::vector<Transaction> log;
  microseconds took;
};
ReadOutcome CapturedRead(Illuminance& illuminance, const SimulatedSensor& sensor) {
  const std::size_t before = sensor.Transactions().size();
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const double lux = illuminance.Read();
  const auto took =
      std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
  const std::string console = testing::internal::GetCapturedStdout();
  const std::vector<Transaction> all = sensor.Transactions();
  const std::vector<Transaction> log(all.begin() + before, all.end());
  return {lux, console, Steps(log), log, took};
}

const Step kRead{Kind::kRead, 0x23, {0x01, 0x2C}, 2};  // a count of 300
const Step kFailedRead{Kind::kRead, 0x23, {}, -1};
std::vector<Step> Rewake(unsigned mtreg = 69) {
  return Concat({{Write(0x23, 0x01), Write(0x23, 0x07), Write(0x23, 0x10)}, Mtreg(0x23, mtreg)});
}

// A reading that fails says why, once, in one error line; the sensor is
// woken again at its address before the next reading, which is a real
// measurement of the woken sensor.
struct FailedReading {
  const char* name;
  void (*fault)(SimulatedSensor&);  // applied after the first good reading
  const char* reason;
  Step failed;  // what the failing reading sent
};

void PrintTo(const FailedReading& f, std::ostream* os) { *os << f.name; }

// A sensor at 0x23 with a count of 300, opened and read once.
class MeasuringSensor : public testing::Test {
 protected:
  void SetUp() override {
    sensor.SetCount(300);
    ASSERT_TRUE(CapturedOpen(illuminance).opened);
    ASSERT_EQ(CapturedRead(illuminance, sensor).lux, 250.0);
  }
  SimulatedSensor sensor;
  Illuminance illuminance;
};

class IlluminanceFailedRead : public MeasuringSensor,
                              public testing::WithParamInterface<FailedReading> {};

TEST_P(IlluminanceFailedRead, IsLoggedAndTheSensorIsWokenAgain) {
  GetParam().fault(sensor);

  const ReadOutcome failed = CapturedRead(illuminance, sensor);
  EXPECT_EQ(failed.lux, 0.0);
  EXPECT_EQ(failed.steps, std::vector<Step>{GetParam().failed});
  EXPECT_EQ(Count(failed.console, "\n"), 1) << failed.console;
  EXPECT_NE(failed.console.find(std::string("[error] [illuminance.cc:")), std::string::npos);
  EXPECT_NE(failed.console.find(std::string("] Read /dev/i2c-0 at 0x23 failed: ") +
                                GetParam().reason + "\n"),
            std::string::npos)
      << failed.console;

  const ReadOutcome back = CapturedRead(illuminance, sensor);
  EXPECT_EQ(back.lux, 250.0) << "the first reading after a failure is a real one";
  EXPECT_EQ(back.steps, Concat({Rewake(), {kRead}}));
  for (std::size_t i = 0; i + 2 < back.log.size(); ++i) {
    EXPECT_GE(Gap(back.log[i], back.log[i + 1]), microseconds(1000)) << "after wake byte " << i;
  }
  EXPECT_GE(Gap(back.log[4], back.log[5]), microseconds(1000 + 300000)) << "no settle time";
  // One settle time, not two: room for the machine to be late by a scheduler
  // slice or two (a 45 ms stall was seen on a quiet 2-core CI machine).
  EXPECT_LT(back.took, microseconds(500000));
  EXPECT_EQ(Count(back.console, "\n"), 1) << back.console;
  EXPECT_NE(back.console.find("] Sensor at 0x23 on /dev/i2c-0 is back after "), std::string::npos)
      << back.console;

  // Healthy again: one read a reading, nothing else.
  const ReadOutcome after = CapturedRead(illuminance, sensor);
  EXPECT_EQ(after.lux, 250.0);
  EXPECT_EQ(after.steps, std::vector<Step>{kRead});
  EXPECT_EQ(after.console, "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IlluminanceFailedRead,
    testing::Values(FailedReading{"ReadRefused", [](SimulatedSensor& s) { s.FailRead(2); },
                                  "Remote I/O error", kFailedRead},
                    FailedReading{"ShortRead", [](SimulatedSensor& s) { s.ShortRead(2); },
                                  "short read: 1 of 2 bytes", Step{Kind::kRead, 0x23, {0x01}, 1}},
                    // A brown-out between two readings: the chip answers again, powered
                    // down and holding 0, and would read as darkness if not woken.
                    FailedReading{"PowerCutBetweenReadings",
                                  [](SimulatedSensor& s) {
                                    s.Unplug();
                                    s.Plug();
                                    s.FailRead(2);
                                  },
                                  "Remote I/O error", kFailedRead}),
    [](const testing::TestParamInfo<FailedReading>& info) { return info.param.name; });

// A sensor pulled off the bus and plugged back seconds later, powered down as
// after a power cut: an error line every reading while it is gone, each
// costing one refused wake byte and no pause; then it is woken, said to be
// back, and read for real, never as the 0 of the reset chip.
TEST_F(MeasuringSensor, UnpluggedAndPluggedBackIsReadAgain) {
  sensor.Unplug();
  const ReadOutcome first = CapturedRead(illuminance, sensor);
  EXPECT_EQ(first.lux, 0.0);
  EXPECT_EQ(first.steps, std::vector<Step>{kFailedRead});
  EXPECT_NE(first.console.find("] Read /dev/i2c-0 at 0x23 failed: Remote I/O error\n"),
            std::string::npos);
  for (int i = 0; i < 3; ++i) {
    const ReadOutcome gone = CapturedRead(illuminance, sensor);
    EXPECT_EQ(gone.lux, 0.0);
    EXPECT_EQ(gone.steps, std::vector<Step>{Write(0x23, 0x01, false)}) << "no fallback, no read";
    EXPECT_EQ(Count(gone.console, "\n"), 1) << gone.console;
    EXPECT_NE(gone.console.find(
                  "] Read /dev/i2c-0 at 0x23 failed: wake-up not acknowledged: Remote I/O error\n"),
              std::string::npos)
        << gone.console;
    EXPECT_LT(gone.took, microseconds(20000)) << "a gone sensor must not slow the cycle";
  }

  sensor.Plug();
  EXPECT_EQ(sensor.power(), SimulatedSensor::Power::kDown);
  const ReadOutcome back = CapturedRead(illuminance, sensor);
  EXPECT_EQ(back.lux, 250.0);
  EXPECT_EQ(back.steps, Concat({Rewake(), {kRead}}));
  EXPECT_EQ(sensor.power(), SimulatedSensor::Power::kMeasuring);
  std::smatch gone_for;
  ASSERT_TRUE(std::regex_search(back.console, gone_for,
                                std::regex(R"(\] Sensor at 0x23 on /dev/i2c-0 is back after )"
                                           R"((\d+\.\d) s\.\n$)")))
      << back.console;
  // Gone from the first failed reading to the re-wake: four readings apart,
  // which here follow each other without the tool's one-second sleep.
  EXPECT_LT(std::stod(gone_for[1]), 1.0);
  EXPECT_EQ(sensor.OpenDescriptors(), 1) << "the bus was reopened";
}

TEST(IlluminanceRead, ASensorThatAcknowledgesTheWakeButFailsTheReadStaysLost) {
  SimulatedSensor sensor;
  sensor.SetCount(300);
  sensor.FailReadsFrom(1);
  Illuminance illuminance;
  ASSERT_TRUE(CapturedOpen(illuminance).opened);
  EXPECT_EQ(CapturedRead(illuminance, sensor).lux, 0.0);
  for (int i = 0; i < 2; ++i) {
    const ReadOutcome again = CapturedRead(illuminance, sensor);
    EXPECT_EQ(again.lux, 0.0);
    EXPECT_EQ(again.steps, Concat({Rewake(), {kFailedRead}}));
    EXPECT_EQ(Count(again.console, "is back"), 0) << again.console;
    EXPECT_EQ(Count(again.console, "failed: Remote I/O error\n"), 1) << again.console;
  }
}

// Light as the chip measures it: the standard range exact to the last digit
// and one read a reading; the wide one for bright light, and back.
class BrightLight : public testing::Test {
 protected:
  void SetUp() override {
    sensor.SetLight([this](double) { return lux.load(); });
    ASSERT_TRUE(CapturedOpen(illuminance).opened);
  }
  // New light, and the time for the chip to measure it, as between two
  // readings of the tool.
  void Light(double value) {
    lux = value;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ReadOutcome Read() { return CapturedRead(illuminance, sensor); }

  std::atomic<double> lux{500.0};
  SimulatedSensor sensor;
  Illuminance illuminance;
};

Step ReadOf(std::uint16_t count) {
  return {Kind::kRead,
          0x23,
          {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)},
          2};
}
const char kWidened[] = "] Measuring range widened for bright light: up to 121556.85 lx.\n";
const char kStandard[] = "] Measuring range back to standard: up to 54612.50 lx.\n";
const char kBeyond[] = "] Light beyond the measuring range: at least 121556.85 lx.\n";

TEST_F(BrightLight, StandardRangeIsExactWithOneReadAndNoSwitch) {
  struct Case {
    double lux;
    std::uint16_t count;
  };
  // Dusk at the dark range's threshold, indoor light, and just under the top.
  for (const Case c : {Case{10, 12}, Case{500, 600}, Case{54612, 65534}}) {
    Light(c.lux);
    const ReadOutcome read = Read();
    EXPECT_EQ(read.lux, c.count / 1.2) << c.lux;
    EXPECT_EQ(read.steps, std::vector<Step>{ReadOf(c.count)}) << c.lux;
    EXPECT_EQ(read.console, "") << c.lux;
    EXPECT_EQ(sensor.mtreg(), 69U);
  }
}

TEST_F(BrightLight, FullSunWidensTheRangeInTheSameCycleAndIndoorsGoesBack) {
  Light(100000);
  const ReadOutcome sun = Read();
  EXPECT_NEAR(sun.lux, 100000, 1000) << "the first reading in the sun is already right";
  ASSERT_EQ(sun.steps.size(), 4U);
  EXPECT_EQ(std::vector<Step>(sun.steps.begin(), sun.steps.begin() + 3),
            Concat({{ReadOf(0xFFFF)}, Mtreg(0x23, 31)}));
  EXPECT_EQ(sun.steps[3].kind, Kind::kRead);
  EXPECT_GE(Gap(sun.log[2], sun.log[3]), microseconds(300000)) << "read before the new range";
  EXPECT_LT(sun.took, microseconds(1300000));
  EXPECT_EQ(Count(sun.console, "\n"), 1) << sun.console;
  EXPECT_EQ(Count(sun.console, kWidened), 1) << sun.console;
  EXPECT_EQ(sensor.mtreg(), 31U);

  // On the wide range: one read a reading, converted with MTreg 31.
  Light(80000);
  const ReadOutcome wide = Read();
  const auto count = static_cast<std::uint16_t>(std::floor(80000 * 1.2 * 31 / 69));
  EXPECT_EQ(wide.steps, std::vector<Step>{ReadOf(count)});
  EXPECT_DOUBLE_EQ(wide.lux, count / 1.2 * 69 / 31);
  EXPECT_EQ(wide.console, "");

  // Indoors: this reading on the wide range, then back to the standard one.
  Light(500);
  const ReadOutcome dimmer = Read();
  EXPECT_NEAR(dimmer.lux, 500, 5);
  EXPECT_EQ(dimmer.steps, Concat({{ReadOf(269)}, Mtreg(0x23, 69)}));
  EXPECT_EQ(Count(dimmer.console, "\n"), 1) << dimmer.console;
  EXPECT_EQ(Count(dimmer.console, kStandard), 1) << dimmer.console;
  Light(500);
  const ReadOutcome indoors = Read();
  EXPECT_EQ(indoors.lux, 500.0) << "exact to the last digit again";
  EXPECT_EQ(indoors.steps, std::vector<Step>{ReadOf(600)});
  EXPECT_EQ(indoors.console, "");
}

TEST_F(BrightLight, LightHoveringAtTheTopSwitchesOnce) {
  int switches = 0;
  for (double value : {56000, 53000, 56000, 52000, 55000, 53500}) {
    Light(value);
    const ReadOutcome read = Read();
    EXPECT_NEAR(read.lux, value, value / 100) << value;
    switches += Count(read.console, "Measuring range");
  }
  EXPECT_EQ(switches, 1);
}

TEST_F(BrightLight, BeyondTheWideRangeIsSaidBeforeEveryReading) {
  Light(150000);
  const ReadOutcome first = Read();
  EXPECT_DOUBLE_EQ(first.lux, 65535 / 1.2 * 69 / 31);
  EXPECT_EQ(first.console.find(kWidened) < first.console.find(kBeyond), true) << first.console;
  EXPECT_EQ(Count(first.console, "\n"), 2) << first.console;
  for (int i = 0; i < 2; ++i) {
    Light(150000);
    const ReadOutcome again = Read();
    EXPECT_EQ(again.steps, std::vector<Step>{ReadOf(0xFFFF)}) << "no more switching";
    EXPECT_EQ(Count(again.console, "\n"), 1) << again.console;
    EXPECT_EQ(Count(again.console, kBeyond), 1) << again.console;
  }
}

// A calibration (here a dome that halves the light) multiplies every lux the
// driver gives or says, the floor of light beyond the range and the tops in
// its lines too; the ranges still follow the light the chip measures, so
// 15 lx measured (7.50 calibrated) stays on the standard range.
TEST_F(BrightLight, ACalibrationMultipliesEveryLuxButNotTheRangesThresholds) {
  illuminance.set_calibration(0.5);
  Light(15);
  const ReadOutcome dusk = Read();
  EXPECT_DOUBLE_EQ(dusk.lux, 18 / 1.2 * 0.5);
  EXPECT_EQ(dusk.steps, std::vector<Step>{ReadOf(18)});
  EXPECT_EQ(dusk.console, "");

  Light(150000);
  const ReadOutcome sun = Read();
  EXPECT_DOUBLE_EQ(sun.lux, 65535 / 1.2 * 69 / 31 * 0.5);
  EXPECT_EQ(Count(sun.console, "] Measuring range widened for bright light: up to 60778.43 lx.\n"),
            1)
      << sun.console;
  EXPECT_EQ(Count(sun.console, "] Light beyond the measuring range: at least 60778.43 lx.\n"), 1)
      << sun.console;
}

// The chip keeps MTreg through a wake-up unless it lost power: every
// wake-up says it, so a power cut in the sun, or a tool started again on a
// chip left on the wide range, still reads true.
TEST_F(BrightLight, AFailureInFullSunIsWokenOnTheWideRange) {
  Light(100000);
  ASSERT_NEAR(Read().lux, 100000, 1000);
  sensor.Unplug();
  sensor.Plug();  // power-on reset: MTreg 69 again
  const std::vector<Transaction> log = sensor.Transactions();
  const auto reads = std::count_if(log.begin(), log.end(),
                                   [](const Transaction& t) { return t.kind == Kind::kRead; });
  sensor.FailRead(static_cast<int>(reads) + 1);
  EXPECT_EQ(Read().lux, 0.0);
  Light(100000);
  const ReadOutcome back = Read();
  EXPECT_NEAR(back.lux, 100000, 1000);
  EXPECT_EQ(std::vector<Step>(back.steps.begin(), back.steps.end() - 1), Rewake(31));
  EXPECT_EQ(Count(back.console, "Measuring range"), 0) << back.console;
  EXPECT_EQ(sensor.mtreg(), 31U);
}

TEST_F(BrightLight, AToolStartedAgainFindsTheChipOnTheStandardRange) {
  Light(100000);
  ASSERT_NEAR(Read().lux, 100000, 1000);
  ASSERT_EQ(sensor.mtreg(), 31U);
  Illuminance restarted;
  ASSERT_TRUE(CapturedOpen(restarted).opened);
  Light(500);
  EXPECT_EQ(CapturedRead(restarted, sensor).lux, 500.0);
}

// Light in the dark, as the slowest chip measures it (the datasheet's most
// measurement time: 180 ms at MTreg 69, 663 ms at 254): each reading exactly
// its count on the range it was measured on, never a count measured across a
// change, each change said in a line, and at most 900 ms of waiting in one
// reading, so that readings stay at most two seconds apart.
class DarkLight : public testing::Test {
 protected:
  void SetUp() override {
    sensor.SetMeasurementTime(std::chrono::milliseconds(180));
    sensor.SetLight([this](double) { return lux.load(); });
  }
  // New light, and the time for a whole measurement of it on any range.
  void Light(double value) {
    lux = value;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  ReadOutcome Read() { return CapturedRead(illuminance, sensor); }
  int Reads() const {
    int n = 0;
    for (const Transaction& t : sensor.Transactions()) n += t.kind == Kind::kRead;
    return n;
  }

  std::atomic<double> lux{0.0};
  SimulatedSensor sensor;
  Illuminance illuminance;
};

// What the chip counts of `lux` on `range`, as the driver gives it.
double Measured(double lux, Range range) {
  const RangeSetting s = SettingOf(range);
  const double count = std::floor(lux * 1.2 * (s.mode == kContinuousHigh2 ? 2 : 1) * s.mtreg / 69);
  return CountToLux(static_cast<std::uint16_t>(std::min(count, 65535.0)), range);
}

const char kNarrowed[] = "] Measuring range narrowed for the dark: up to 7417.84 lx.\n";
// Power down, power on, reset, MTreg 254, mode 2: the dark range from afresh.
std::vector<Step> RestartDark() {
  return Concat({{Write(0x23, 0x00), Write(0x23, 0x01), Write(0x23, 0x07)},
                 Mtreg(0x23, 254),
                 {Write(0x23, 0x11)}});
}

TEST_F(DarkLight, DuskToNightAndBackToDaylight) {
  struct Step {
    double lux;
    Range on;  // where the reading is measured
    std::vector<const char*> lines;
    int reads;
  };
  lux = 500;
  ASSERT_TRUE(CapturedOpen(illuminance).opened);
  for (const Step& step : std::vector<Step>{
           {500, Range::kStandard, {}, 1},
           {20, Range::kStandard, {}, 1},
           // Under 10 lx, measured again at once on the dark range.
           {9, Range::kDark, {kNarrowed}, 2},
           {5, Range::kDark, {}, 1},  // a dark room
           {2, Range::kDark, {}, 1},
           {0.5, Range::kDark, {}, 1},
           {0.2, Range::kDark, {}, 1},   // moonlight
           {0.05, Range::kDark, {}, 1},  // less than a count: 0.00, measured
           {30, Range::kDark, {}, 1},    // between the thresholds: no change
           // From 50 lx this reading stands, the next is on the standard range.
           {60, Range::kDark, {kStandard}, 1},
           {60, Range::kStandard, {}, 1},
           {5, Range::kDark, {kNarrowed}, 2},
           // A door opened to daylight: measured again, never the dark top.
           {20000, Range::kStandard, {kStandard}, 2},
           {5, Range::kDark, {kNarrowed}, 2},
           // Straight into the sun.
           {100000, Range::kWide, {kStandard, kWidened}, 3},
       }) {
    Light(step.lux);
    const int reads_before = Reads();
    const ReadOutcome read = Read();
    SCOPED_TRACE(std::to_string(step.lux) + " lx");
    EXPECT_DOUBLE_EQ(read.lux, Measured(step.lux, step.on));
    EXPECT_EQ(Reads() - reads_before, step.reads);
    EXPECT_EQ(Count(read.console, "\n"), static_cast<int>(step.lines.size())) << read.console;
    std::size_t at = 0;
    for (const char* line : step.lines) {
      at = read.console.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << read.console;
    }
    EXPECT_LT(read.took, microseconds(1000000)) << "readings more than two seconds apart";
  }
  EXPECT_EQ(sensor.mtreg(), 31U);
}

// A sensor woken again in the dark reads right at once: after a power cut
// (back at its defaults), and when the tool starts again on a chip an
// earlier run left on the dark range. Wrong would be 0.00 (a data register
// reset and not yet measured) or 18.33 (a count made at MTreg 254 taken as
// one at 69).
TEST_F(DarkLight, WokenAgainInTheDarkTheFirstReadingIsRight) {
  lux = 5;
  ASSERT_TRUE(CapturedOpen(illuminance).opened);
  ASSERT_DOUBLE_EQ(Read().lux, Measured(5, Range::kDark));

  sensor.Unplug();
  sensor.Plug();
  sensor.FailRead(Reads() + 1);
  EXPECT_EQ(Read().lux, 0.0);
  const ReadOutcome back = Read();
  EXPECT_DOUBLE_EQ(back.lux, Measured(5, Range::kDark));
  EXPECT_EQ(back.steps, Concat({RestartDark(), {ReadOf(44)}}));
  EXPECT_NE(back.console.find("] Sensor at 0x23 on /dev/i2c-0 is back after "), std::string::npos);
  EXPECT_LT(back.took, microseconds(1000000));
  ASSERT_EQ(sensor.mode(), 0x11U);

  Illuminance restarted;
  ASSERT_TRUE(CapturedOpen(restarted).opened);
  const ReadOutcome first = CapturedRead(restarted, sensor);
  EXPECT_DOUBLE_EQ(first.lux, Measured(5, Range::kDark));
  EXPECT_EQ(first.steps, Concat({{ReadOf(6)}, RestartDark(), {ReadOf(44)}}));
}

// A failure in the dark, and the sun when the sensor answers again (a door
// opened meanwhile): the wake-up on the dark range and the standard range
// fill the reading's budget, so it is the standard range's floor, said to
// be beyond the range, and never the dark range's top; the next one is on
// the wide range.
TEST_F(DarkLight, BackInTheSunAfterAFailureInTheDarkIsNeverTheDarkTop) {
  lux = 5;
  ASSERT_TRUE(CapturedOpen(illuminance).opened);
  ASSERT_DOUBLE_EQ(Read().lux, Measured(5, Range::kDark));
  sensor.FailRead(Reads() + 1);
  EXPECT_EQ(Read().lux, 0.0);

  Light(100000);
  const ReadOutcome back = Read();
  EXPECT_DOUBLE_EQ(back.lux, 65535 / 1.2);
  EXPECT_EQ(Count(back.console, "] Light beyond the measuring range: at least 54612.50 lx.\n"), 1)
      << back.console;
  EXPECT_LT(back.took, microseconds(1000000));
  Light(100000);
  EXPECT_DOUBLE_EQ(Read().lux, Measured(100000, Range::kWide));
}

TEST(IlluminanceRead, WithoutAnOpenBusTouchesNothing) {
  SimulatedSensor sensor;
  Illuminance never_opened;
  EXPECT_EQ(never_opened.Read(), 0.0);
  never_opened.Close();
  EXPECT_TRUE(sensor.Transactions().empty());

  Illuminance closed;
  ASSERT_TRUE(CapturedOpen(closed).opened);
  closed.Close();
  const std::size_t after_close = sensor.Transactions().size();
  EXPECT_EQ(closed.Read(), 0.0);
  EXPECT_EQ(sensor.Transactions().size(), after_close);
}

TEST(IlluminanceClose, PowersDownOnceWhenCalledTwice) {
  SimulatedSensor sensor;
  Illuminance illuminance;
  ASSERT_TRUE(CapturedOpen(illuminance).opened);
  EXPECT_EQ(sensor.OpenDescriptors(), 1);
  illuminance.Close();
  EXPECT_EQ(sensor.OpenDescriptors(), 0);
  illuminance.Close();
  EXPECT_EQ(Steps(sensor.Transactions()), Concat({{kOpenBus}, Wake(0x23), {Write(0x23, 0x00)}}));
  EXPECT_EQ(sensor.power(), SimulatedSensor::Power::kDown);
}

}  // namespace
