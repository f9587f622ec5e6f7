// The built tool as a process: copied into a scratch directory, run from
// another working directory, against the simulated sensor.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "simulated_sensor.h"
#include "test_process.h"
#include "tool_fixture.h"

namespace {

using std::chrono::milliseconds;

const std::string kOpened = "Open /dev/i2c-0 succeeded.";

TEST_F(LightTest, WithoutASensorEndsNamingTheSecondaryAddress) {
  SimulatedSensor sensor;
  sensor.SetAddresses({});

  const Outcome outcome = RunToEnd(Command(tool_), work_, std::chrono::seconds(5));

  EXPECT_EQ(outcome.status, 255);
  const std::vector<std::string> expected = {kOpened, "Current I2C address: 0x5c"};
  EXPECT_EQ(Texts(Messages(outcome.out, "")), expected);
  EXPECT_EQ(Texts(Messages(ReadFile(log_), "log")), expected);
}

TEST_F(LightTest, LogsOneReadingASecondInBothOutputs) {
  SimulatedSensor sensor;
  sensor.SetCounts({300, 0xFFFE, 12});

  const Measured run = MeasureFor(milliseconds(4000));

  EXPECT_EQ(run.status, 128 + 9) << "the tool must run until killed";
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> expected = {
      kOpened, "Current I2C address: 0x23", "current illuminance: 250.00",
      "current illuminance: 54611.67", "current illuminance: 10.00"};
  const std::vector<std::string> in_file = Texts(Messages(run.file, "log"));
  ASSERT_GE(in_file.size(), 5U) << run.file;
  ASSERT_LE(in_file.size(), 6U) << run.file;
  EXPECT_EQ(std::vector<std::string>(in_file.begin(), in_file.begin() + 5), expected);
  if (in_file.size() == 6) {
    EXPECT_EQ(in_file.back(), "current illuminance: 10.00");
  }
  EXPECT_EQ(Texts(Messages(run.out, "")), in_file);
  // Read, log, then a whole second's sleep: readings are at least a second apart.
  const std::vector<Parsed> readings = Messages(run.file, "log", "info");
  for (std::size_t i = 3; i < readings.size(); ++i) {
    EXPECT_GE((readings[i].time - readings[i - 1].time).count(), 1000);
  }
  // One read per reading, nothing else after the wake sequence.
  int reads = 0;
  for (const Transaction& t : sensor.Transactions()) reads += t.kind == Transaction::Kind::kRead;
  EXPECT_EQ(reads, static_cast<int>(readings.size()) - 2);
}

// Full sun: the first reading is already measured on the wide range, with
// the line that says so before it, in both outputs.
TEST_F(LightTest, FullSunIsMeasuredNotClamped) {
  SimulatedSensor sensor;
  sensor.SetLight([](double) { return 100000.0; });

  const Measured run = MeasureFor(milliseconds(2600));

  const std::vector<std::string> texts = Texts(Messages(run.file, "log"));
  ASSERT_GE(texts.size(), 5U) << run.file;
  EXPECT_EQ(texts[2], "Measuring range widened for bright light: up to 121556.85 lx.");
  for (std::size_t i = 3; i < texts.size(); ++i) {
    const std::string reading = "current illuminance: ";
    ASSERT_EQ(texts[i].rfind(reading, 0), 0U) << texts[i];
    EXPECT_NEAR(std::stod(texts[i].substr(reading.size())), 100000.0, 1000.0);
  }
  EXPECT_EQ(Texts(Messages(run.out, "")), texts);
}

const std::string kFailure = "Read /dev/i2c-0 at 0x23 failed: ";

// Milliseconds between the reading lines at `at` and the one before it.
long long Period(const std::vector<Parsed>& lines, std::size_t at) {
  for (std::size_t before = at; before-- > 0;) {
    if (lines[before].message.rfind("current illuminance: ", 0) == 0) {
      return (lines[at].time - lines[before].time).count();
    }
  }
  return -1;
}

// Dusk falls to 0.5 lx: the dark range's readings, to a tenth of a lux, the
// change said once, at most two seconds between readings at the change and
// one otherwise, and one bus read a reading in the dark as in the light.
TEST_F(LightTest, InTheDarkToATenthOfALux) {
  SimulatedSensor sensor;
  sensor.SetLight([](double seconds) { return seconds < 2.5 ? 300.0 : 0.5; });

  const Measured run = MeasureFor(milliseconds(6500));

  const std::vector<Parsed> lines = Messages(run.file, "log");
  const std::vector<std::string> texts = Texts(lines);
  EXPECT_EQ(Texts(Messages(run.out, "")), texts);
  const auto narrowed = std::find(texts.begin(), texts.end(),
                                  "Measuring range narrowed for the dark: up to 7417.84 lx.");
  ASSERT_NE(narrowed, texts.end()) << run.file;
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.rfind("Measuring range", 0) == 0; }),
            1);
  ASSERT_GE(texts.end() - narrowed, 4) << run.file;
  for (auto t = narrowed + 1; t != texts.end(); ++t) EXPECT_EQ(*t, "current illuminance: 0.45");
  for (auto t = texts.begin() + 2; t != narrowed; ++t) EXPECT_EQ(*t, "current illuminance: 300.00");
  for (std::size_t i = 3; i < lines.size(); ++i) {
    if (lines[i].message.rfind("current illuminance: ", 0) != 0 || i == 2) continue;
    const long long period = Period(lines, i);
    if (period < 0) continue;
    EXPECT_GE(period, 1000) << "line " << i;
    EXPECT_LE(period, texts.begin() + i == narrowed + 1 ? 2000 : 1150) << "line " << i;
  }
  // After the change: a read a reading, and nothing written.
  const std::vector<Transaction> log = sensor.Transactions();
  const auto last_write = std::find_if(log.rbegin(), log.rend(), [](const Transaction& t) {
    return t.kind == Transaction::Kind::kWrite;
  });
  const long reads = std::count_if(log.rbegin(), last_write, [](const Transaction& t) {
    return t.kind == Transaction::Kind::kRead;
  });
  EXPECT_EQ(reads, texts.end() - narrowed - 1);
}

// The tool's settings, LIGHT_TEST_CONFIG naming the file: the factor each
// reading is multiplied by, said before the first one; no file or no setting
// is the tool as it always was; anything else is one line naming the file,
// the line and why, and status 78 before the bus is touched.
TEST_F(LightTest, SettingsAreTakenOrRefusedBeforeAnythingIsMeasured) {
  struct Case {
    const char* settings;          // null: no file
    const char* refusal;           // the line's end; null when the tool measures
    const char* factor = nullptr;  // the factor said before the first reading, if any
    const char* reading = nullptr;
    // What else is said before it ("FILE" stands for the file's path).
    std::vector<std::string> said = {};
  };
  const std::string file = dir_.path() + "/light-test.conf";
  const char* const kNotDecimal = "line 1: 'calibration' is a decimal number from 0.1 to 10";
  const char* const kNotAName =
      "line 1: 'name.i2c1-23' is a name of 1 to 32 letters, digits, '_', '-' or '.', beginning "
      "with a letter or digit, neither a sensor's place (i2c...) nor another sensor's name";
  for (const Case& c : std::vector<Case>{
           {nullptr, nullptr, nullptr, "250.00"},
           {"# calibration = 1.0\n\n", nullptr, nullptr, "250.00"},
           {"# against a meter\ncalibration = 1.250\n", nullptr, "1.25", "312.50"},
           {"calibration=0.1", nullptr, "0.1", "25.00"},
           {"calibration = 10\n", nullptr, "10", "2500.00"},
           {"calibration = 0.05\n", kNotDecimal},
           {"calibration = 10.5\n", kNotDecimal},
           {"calibration = 1,5\n", kNotDecimal},
           {"calibration = -2\n", kNotDecimal},
           // Plain decimals only: what strtod would also take is refused.
           {"calibration = 1.\n", kNotDecimal},
           {"calibration = .5\n", kNotDecimal},
           {"calibration = 1e0\n", kNotDecimal},
           {"calibration = 0x2\n", kNotDecimal},
           {"#\ncalbration = 1.5\n",
            "line 2: unknown key 'calbration' (known: calibration, light_source, day_length_lux, "
            "sensors, name.SENSOR, calibration.SENSOR)"},
           // Several sensors: a name travels into folders, topics, JSON and labels.
           {"name.i2c1-23 = shelf/2\n", kNotAName},
           {"name.i2c1-23 = i2c1-5c\n", kNotAName},
           {"name.i2c1-23 = .hidden\n", kNotAName},
           {"name.i2c1-23 = shelf\nname.i2c1-mux70.3-5c = shelf\n",
            "line 2: 'name.i2c1-mux70.3-5c' is a name of 1 to 32 letters, digits, '_', '-' or '.', "
            "beginning with a letter or digit, neither a sensor's place (i2c...) nor another "
            "sensor's name"},
           {"name.bus1-23 = shelf\n",
            "line 1: unknown key 'name.bus1-23' (known: calibration, light_source, day_length_lux, "
            "sensors, name.SENSOR, calibration.SENSOR)"},
           {"calibration.shelf = 20\n",
            "line 1: 'calibration.shelf' is a decimal number from 0.1 to 10"},
           {"sensors = shelf shelf\n",
            "line 1: 'sensors' is a list of sensors' names or places (i2c1-23), each once"},
           {"sensors = i2c1-23 shelf\nname.i2c1-5c = shelves\n",
            "line 1: 'sensors' names 'shelf', which is no sensor's place and no name given "
            "(name.PLACE = shelf)"},
           {"calibration 1.5\n", "line 1: not a 'key = value' line"},
           {"calibration =\n", "line 1: 'calibration' has no value"},
           {"calibration = 1\ncalibration = 2\n", "line 2: 'calibration' is set already on line 1"},
           // How the readers count light for plants: said, and nothing else changes.
           {"light_source = high-pressure-sodium\n",
            nullptr,
            nullptr,
            "250.00",
            {"Light source high-pressure-sodium (82 lx per umol/m2/s) from FILE."}},
           {"calibration = 2\nday_length_lux = 20.5\nlight_source = 65.5\n",
            nullptr,
            "2",
            "500.00",
            {"Light source 65.5 (65.5 lx per umol/m2/s) from FILE.",
             "Day length threshold 20.5 lx from FILE."}},
           {"light_source = sunlight\n",
            nullptr,
            nullptr,
            "250.00",
            {"Light source sunlight (54 lx per umol/m2/s) from FILE."}},
           {"light_source = LED\n",
            "line 1: 'light_source' is one of sunlight, incandescent, fluorescent, "
            "high-pressure-sodium, metal-halide, or a lamp's lux per umol/m2/s, a decimal number "
            "from 1 to 200"},
           {"light_source = 250\n",
            "line 1: 'light_source' is one of sunlight, incandescent, "
            "fluorescent, high-pressure-sodium, metal-halide, or a lamp's "
            "lux per umol/m2/s, a decimal number from 1 to 200"},
           {"day_length_lux = 0\n",
            "line 1: 'day_length_lux' is a decimal number from 0.1 to 10000"},
       }) {
    SCOPED_TRACE(c.settings != nullptr ? c.settings : "no file");
    std::filesystem::remove(file);
    std::filesystem::remove_all(bin_ + "/logs");
    if (c.settings != nullptr) WriteFile(file, c.settings);
    setenv("LIGHT_TEST_CONFIG", file.c_str(), 1);
    SimulatedSensor sensor;
    sensor.SetCount(300);
    const Measured run = MeasureFor(milliseconds(c.refusal != nullptr ? 3000 : 1500));
    unsetenv("LIGHT_TEST_CONFIG");
    const std::vector<std::string> texts = Texts(Messages(run.file, "log"));
    EXPECT_EQ(Texts(Messages(run.out, "")), texts);
    if (c.refusal != nullptr) {
      EXPECT_EQ(run.status, 78);
      EXPECT_EQ(texts, std::vector<std::string>{"Cannot measure with these settings: " + file +
                                                ", " + c.refusal});
      EXPECT_TRUE(sensor.Transactions().empty()) << "the bus was touched";
      continue;
    }
    std::vector<std::string> expected = {kOpened, "Current I2C address: 0x23"};
    if (c.factor != nullptr) {
      expected.push_back(std::string("Calibration factor ") + c.factor + " from " + file + ".");
    }
    for (std::string line : c.said) expected.push_back(line.replace(line.find("FILE"), 4, file));
    expected.push_back(std::string("current illuminance: ") + c.reading);
    ASSERT_GE(texts.size(), expected.size()) << run.file;
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + expected.size()), expected);
  }
}

// A sensor that stays gone: each cycle an error line saying why, then its
// 0.00, once a second; the sensor is woken again before every try.
TEST_F(LightTest, ASensorThatStopsAnsweringIsReportedEverySecond) {
  SimulatedSensor sensor;
  sensor.SetCount(300);
  sensor.FailReadsFrom(2);

  const Measured run = MeasureFor(milliseconds(5000));

  const std::vector<std::string> texts = Texts(Messages(run.file, "log"));
  ASSERT_GE(texts.size(), 9U) << run.file;
  EXPECT_EQ(texts[2], "current illuminance: 250.00");
  std::size_t i = 3;
  for (; i + 1 < texts.size(); i += 2) {
    EXPECT_EQ(texts[i], kFailure + "Remote I/O error");
    EXPECT_EQ(texts[i + 1], "current illuminance: 0.00");
  }
  EXPECT_EQ(Texts(Messages(run.out, "")), texts);
  const std::vector<Parsed> errors = Messages(run.file, "log", "error");
  EXPECT_EQ(errors.size(), (texts.size() - 2) / 2);
  int writes = 0;
  for (const Transaction& t : sensor.Transactions()) writes += t.kind == Transaction::Kind::kWrite;
  // The wake at start, and once before each later try (the kill may land
  // in the settle time after one more).
  const int tries = static_cast<int>(errors.size());
  // Each wake-up: three wake bytes and the two of the measurement time.
  EXPECT_TRUE(writes == 5 * tries || writes == 5 * tries + 5) << writes << " writes";
}

// A loose wire: the sensor is off the bus for about three seconds and comes
// back powered down. The log says so every cycle, says when it is back, and
// the first reading after it is real: no 0.00 without an error line before it.
TEST_F(LightTest, ASensorUnpluggedAndPluggedBackIsMeasuredAgain) {
  SimulatedSensor sensor;
  sensor.SetCount(300);
  Child child(Command(tool_), work_);
  std::this_thread::sleep_for(milliseconds(1700));
  sensor.Unplug();
  std::this_thread::sleep_for(milliseconds(3000));
  sensor.Plug();
  const int status = child.StopAfter(milliseconds(2600));

  EXPECT_EQ(status, 128 + 9);
  const std::string file = ReadFile(log_);
  const std::vector<Parsed> lines = Messages(file, "log");
  const std::vector<std::string> texts = Texts(lines);
  EXPECT_EQ(Texts(Messages(child.out(), "")), texts);
  ASSERT_GE(texts.size(), 12U) << file;

  std::size_t back = 0, failures = 0;
  for (std::size_t i = 2; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    if (text.rfind(kFailure, 0) == 0) {
      ++failures;
      ASSERT_LT(i + 1, texts.size());
      EXPECT_EQ(texts[i + 1], "current illuminance: 0.00") << "an error line pairs with a 0.00";
    } else if (text == "current illuminance: 0.00") {
      EXPECT_EQ(texts[i - 1].rfind(kFailure, 0), 0U) << "a 0.00 without a failure, line " << i;
    } else if (text.rfind("Sensor at 0x23 on /dev/i2c-0 is back after ", 0) == 0) {
      EXPECT_EQ(back, 0U) << "said to be back twice";
      back = i;
      EXPECT_EQ(texts[i + 1], "current illuminance: 250.00") << "the first reading back";
    } else {
      EXPECT_EQ(text, "current illuminance: 250.00") << file;
    }
  }
  EXPECT_GE(failures, 2U) << file;
  EXPECT_LE(failures, 4U) << file;
  ASSERT_GT(back, 0U) << file;
  EXPECT_EQ(texts[back - 2].rfind(kFailure, 0), 0U);
  EXPECT_GE(texts.size() - back, 3U) << "measuring went on";
  // A gone sensor costs the cycle no time; the cycle that wakes it again
  // takes the settle time more.
  for (std::size_t i = 3; i < lines.size(); ++i) {
    if (lines[i].message.rfind("current illuminance: ", 0) != 0) continue;
    const long long period = Period(lines, i);
    if (i == back + 1) {
      EXPECT_GE(period, 1300) << "line " << i;
      EXPECT_LT(period, 1600) << "line " << i;
    } else {
      EXPECT_GE(period, 1000) << "line " << i;
      EXPECT_LT(period, 1150) << "line " << i;
    }
  }
}

TEST_F(LightTest, ARestartAppendsToTheLogFile) {
  SimulatedSensor sensor;
  sensor.SetCount(120);

  const Measured first = MeasureFor(milliseconds(1500));
  const Measured second = MeasureFor(milliseconds(1500));

  ASSERT_FALSE(first.file.empty());
  EXPECT_EQ(second.file.compare(0, first.file.size(), first.file), 0);
  int opens = 0;
  for (const std::string& text : Texts(Messages(second.file, "log"))) opens += text == kOpened;
  EXPECT_EQ(opens, 2);
  EXPECT_NE(second.file.find("current illuminance: 100.00"), std::string::npos);
}

}  // namespace
