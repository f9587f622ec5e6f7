// The tool with several sensors on the simulated board: two on a bus, one on
// a multiplexer's channel, each with its own light, log and faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "simulated_sensor.h"
#include "test_process.h"
#include "tool_fixture.h"

namespace {

using std::chrono::milliseconds;

// Helpers for runs with several sensors: a settings file the tool is pointed to through
// LIGHT_TEST_CONFIG, each named sensor's log under bin_/logs, and the readings in a log.
class SeveralSensors : public LightTest {
 protected:
  // Clears the variable so a later test in the same process does not inherit this test's settings
  // file.
  ~SeveralSensors() override { unsetenv("LIGHT_TEST_CONFIG"); }

  void Settings(const std::string& text) {
    const std::string file = dir_.path() + "/light-test.conf";
    WriteFile(file, text);
    // The final 1 replaces any value set earlier.
    setenv("LIGHT_TEST_CONFIG", file.c_str(), 1);
  }
  std::string Log(const std::string& sensor) const {
    // A sensor that never logged reads as an empty log instead of making the read fail.
    const std::string path = bin_ + "/logs/" + sensor + "/light_test.log";
    return std::filesystem::exists(path) ? ReadFile(path) : "";
  }
  static std::vector<std::string> Readings(const std::string& log) {
    std::vector<std::string> readings;
    for (const std::string& text : Texts(Messages(log, "log"))) {
      // rfind at position 0 is a starts-with test. substr(21) drops the 21-character prefix, so
      // "current illuminance: 100.00" yields "100.00".
      if (text.rfind("current illuminance: ", 0) == 0) readings.push_back(text.substr(21));
    }
    return readings;
  }
  static void Light(SimulatedSensor& sensor, double lux) {
    // The lambda ignores elapsed time, so the light stays constant.
    sensor.SetLight([lux](double) { return lux; });
  }
};

// Every sensor's lines, in order, until its first reading.
std::vector<std::string> Opening(const std::string& log) {
  std::vector<std::string> lines;
  for (const std::string& text : Texts(Messages(log, "log"))) {
    lines.push_back(text);
    // The break comes after the push, so the first reading is the last line returned; a log
    // without readings is returned whole.
    if (text.rfind("current illuminance: ", 0) == 0) break;
  }
  return lines;
}

TEST_F(SeveralSensors, EachIsFoundMeasuredAndLoggedUnderItsName) {
  SimulatedSensor first, second(true, 0), parent(true, 2), channel(true, 3);
  second.SetAddresses({0x5C});
  // An empty address set leaves bus 2 present but with nothing acknowledging on it; it only serves
  // as the multiplexer's parent.
  parent.SetAddresses({});
  // Makes bus 3 channel 3 of a multiplexer at 0x70 on bus 2, the place the settings name
  // "i2c2-mux70.3-23" refers to.
  channel.SetMux(2, 0x70, 3);
  Light(first, 100);
  Light(second, 200);
  Light(channel, 300);
  // The factor 2 for i2c0-5c is why that sensor's 200 lx is expected as 400.00.
  Settings("name.i2c2-mux70.3-23 = canopy\ncalibration.i2c0-5c = 2\n");

  const Measured run = MeasureFor(milliseconds(4300));

  // The first keeps the one sensor's log, lines and console.
  EXPECT_EQ(Opening(run.file),
            (std::vector<std::string>{"Open /dev/i2c-0 succeeded.", "Current I2C address: 0x23",
                                      "current illuminance: 100.00"}));
  // Without a configured name, the second sensor's log folder carries its bus and address.
  EXPECT_EQ(
      Opening(Log("i2c0-5c")),
      (std::vector<std::string>{"Open /dev/i2c-0 succeeded.", "Current I2C address: 0x5c",
                                "Calibration factor 2 from " + dir_.path() + "/light-test.conf.",
                                "current illuminance: 400.00"}));
  // The named sensor logs under its name and is opened on the channel's bus, i2c-3.
  EXPECT_EQ(Opening(Log("canopy")),
            (std::vector<std::string>{"Open /dev/i2c-3 succeeded.", "Current I2C address: 0x23",
                                      "current illuminance: 300.00"}));
  for (const auto& [log, lux] : std::vector<std::pair<std::string, std::string>>{
           {run.file, "100.00"}, {Log("i2c0-5c"), "400.00"}, {Log("canopy"), "300.00"}}) {
    const std::vector<std::string> readings = Readings(log);
    // With steady light, 4.3 s of running allows three to five readings per sensor.
    EXPECT_GE(readings.size(), 3U) << log;
    EXPECT_LE(readings.size(), 5U) << log;
    EXPECT_EQ(readings, std::vector<std::string>(readings.size(), lux)) << log;
  }
  // The journal: each sensor, where, and its log; the readings of the first only.
  const std::vector<std::string> said = Texts(Messages(run.out, ""));
  for (const char* line : {"Sensor i2c0-23, its log logs/light_test.log.",
                           "Sensor i2c0-5c, its log logs/i2c0-5c/light_test.log.",
                           "Sensor canopy: i2c2-mux70.3-23, its log logs/canopy/light_test.log."}) {
    // Each sensor is announced exactly once on the console.
    EXPECT_EQ(std::count(said.begin(), said.end(), line), 1) << line << "\n" << run.out;
  }
  // Only the first sensor's readings reach the console, so canopy's 300.00 never appears there.
  EXPECT_EQ(std::count(said.begin(), said.end(), "current illuminance: 300.00"), 0) << run.out;
}

// Handed the search's list, as under the service.
TEST_F(SeveralSensors, OneFailingOrNoSensorAtAllHoldsUpNoOther) {
  SimulatedSensor first, other(true, 0), failing(true, 2);
  other.SetAddresses({0x5C});
  other.RefuseCommands();  // a humidity sensor at 0x5c
  Light(first, 100);
  Light(failing, 300);
  Settings("# several\n");
  // The list is read from this file; 0x5c comes first, so the device that refuses commands is met
  // before the real sensor.
  setenv("LIGHT_TEST_SENSORS", (dir_.path() + "/sensors").c_str(), 1);
  WriteFile(dir_.path() + "/sensors",
            "sensor i2c0-5c /dev/i2c-0 0x5c\nsensor i2c0-23 /dev/i2c-0 0x23\n"
            "sensor i2c2-23 /dev/i2c-2 0x23\nbus i2c0 /dev/i2c-0\nbus i2c2 /dev/i2c-2\n");

  // The unplug at 3 s falls inside the 6 s run, so bus 2 answers with EREMOTEIO from the middle of
  // the run on.
  std::thread unplug([&failing] {
    std::this_thread::sleep_for(milliseconds(3000));
    failing.Unplug();
  });
  const Measured run = MeasureFor(milliseconds(6000));
  unplug.join();
  // Unset so later tests do not get this list.
  unsetenv("LIGHT_TEST_SENSORS");

  const std::vector<Parsed> readings = Messages(run.file, "log", "info");
  std::vector<std::chrono::milliseconds> times;
  for (const Parsed& line : readings) {
    if (line.message.rfind("current illuminance: ", 0) == 0) times.push_back(line.time);
  }
  ASSERT_GE(times.size(), 4U) << run.file;
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Gaps between readings stay within 1.2 s while the other sensor fails.
    EXPECT_LE((times[i] - times[i - 1]).count(), 1200) << "the first sensor was held up\n"
                                                       << run.file;
  }
  EXPECT_EQ(Readings(run.file), std::vector<std::string>(times.size(), "100.00"));
  EXPECT_EQ(run.file.find("i2c-2"), std::string::npos)
      << "another sensor's lines in the first's log";

  // The failing one says each failure in its own log, as the one sensor does.
  const std::string failed = Log("i2c2-23");
  EXPECT_NE(failed.find("Read /dev/i2c-2 at 0x23 failed"), std::string::npos) << failed;
  const std::vector<std::string> its = Readings(failed);
  ASSERT_GE(its.size(), 4U) << failed;
  EXPECT_EQ(its.front(), "300.00");
  // The first reading comes from the 300 lx light before the unplug, and the last one comes after
  // the unplug.
  EXPECT_EQ(its.back(), "0.00");

  // Not the sensor, though first: said once, never written to again, no
  // folder; the first sensor's log is the next one's.
  EXPECT_FALSE(std::filesystem::exists(bin_ + "/logs/i2c0-5c"));
  // Only the two real sensors are listed; the first logs into the top folder, ".".
  EXPECT_EQ(ReadFile(bin_ + "/logs/sensors"), "i2c0-23 .\ni2c2-23 i2c2-23\n");
  const std::vector<std::string> said = Texts(Messages(run.out, ""));
  EXPECT_EQ(std::count(said.begin(), said.end(),
                       "Sensor i2c0-5c: the device at 0x5c on i2c0-5c does not take the sensor's "
                       "commands: left alone."),
            1)
      << run.out;
  int writes = 0;
  for (const Transaction& t : other.Transactions()) {
    // Refused writes are recorded too, so the single write counted is the probe that was turned
    // away.
    writes += t.kind == Transaction::Kind::kWrite && t.address == 0x5C;
  }
  EXPECT_EQ(writes, 1);
}

TEST_F(SeveralSensors, ANamedSensorNotThereIsLookedForAgainAndOthersLeftOut) {
  SimulatedSensor first, unwanted(true, 0), late(true, 1);
  unwanted.SetAddresses({0x5C});
  late.SetAddresses({0x5C});
  late.Unplug();
  Light(first, 100);
  Light(late, 50);
  // Only i2c0-23 and shelf are asked for, so unwanted at 0x5c on bus 0 is left out.
  Settings("sensors = i2c0-23 shelf\nname.i2c1-5c = shelf\n");

  std::thread plug([&late] {
    std::this_thread::sleep_for(milliseconds(1500));
    // Plug brings the sensor back powered down; the 12.5 s run leaves room for the search repeated
    // every 10 s.
    late.Plug();
  });
  const Measured run = MeasureFor(milliseconds(12500));
  plug.join();

  const std::vector<std::string> said = Texts(Messages(run.out, ""));
  EXPECT_EQ(std::count(said.begin(), said.end(),
                       "Sensor shelf (i2c1-5c) named in " + dir_.path() +
                           "/light-test.conf does not answer: looking again every 10 s."),
            1)
      << run.out;
  EXPECT_EQ(std::count(said.begin(), said.end(), "Sensor shelf answers now at 0x5c on i2c1-5c."), 1)
      << run.out;
  const std::vector<std::string> readings = Readings(Log("shelf"));
  EXPECT_GE(readings.size(), 1U);
  EXPECT_EQ(readings, std::vector<std::string>(readings.size(), "50.00"));
  // The first sensor keeps measuring throughout, about once a second.
  EXPECT_GE(Readings(run.file).size(), 11U);
  // Not asked for: not measured, not written to.
  EXPECT_FALSE(std::filesystem::exists(bin_ + "/logs/i2c0-5c"));
  for (const Transaction& t : unwanted.Transactions()) {
    // Not even a probe is written to the device that was not asked for.
    EXPECT_FALSE(t.kind == Transaction::Kind::kWrite && t.address == 0x5C);
  }
}

}  // namespace
