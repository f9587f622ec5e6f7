// light_calibrate: its rules on readings and settings files in-process, and
// one calibration end to end: the tool measuring the simulated sensor, the
// command, the settings file it writes, the tool restarted with the factor.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "calibration.h"
#include "light_log/line.h"
#include "simulated_sensor.h"
#include "small_disk.h"
#include "test_process.h"
#include "tool_fixture.h"

namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kNow = 1800000000000;

std::vector<Reading> Steady(std::vector<double> luxes) {
  std::vector<Reading> readings;
  for (std::size_t i = 0; i < luxes.size(); ++i) {
    readings.push_back({kNow - static_cast<std::int64_t>(luxes.size() - i) * 1000, luxes[i]});
  }
  return readings;
}

TEST(Judge, TakesOnlySteadyMeasuredLightInRange) {
  const std::vector<double> ten(10, 400.0);
  std::vector<Reading> failed = Steady(ten), beyond = Steady(ten), stale = Steady(ten);
  failed[4].failed = true;
  beyond[9].saturated = true;
  for (Reading& r : stale) r.time_ms -= 6000;
  struct Case {
    std::vector<Reading> window;
    double factor, meter;
    const char* refusal;  // the start of the refusal; null: taken
    double becomes = 0;
  };
  for (const Case& c : std::vector<Case>{
           {Steady(ten), 1, 500, nullptr, 1.25},
           {Steady({400, 404, 396, 401, 399, 400, 400}), 1.25, 480, nullptr, 1.5},
           {Steady(ten), 1.5, 123.456, nullptr, 0.463},
           // At the limits: five readings, exactly 5 % apart, exactly 1 lx.
           {Steady({400, 400, 400, 420, 400}), 1, 404, nullptr, 1},
           {Steady({1, 1, 1, 1, 1}), 1, 1.5, nullptr, 1.5},
           {{}, 1, 500, "the tool is not measuring"},
           {stale, 1, 500, "the tool is not measuring"},
           {failed, 1, 500, "a reading failed"},
           {beyond, 1, 500, "the light was beyond the sensor's range"},
           {Steady({400, 400, 400, 400}), 1, 500, "only 4 readings"},
           {Steady({0.9, 0.9, 0.9, 0.9, 0.9}), 1, 1, "too dark to judge: 0.90 lx"},
           {Steady({400, 400, 400, 421, 400}), 1, 500,
            "the light was not steady: from 400.00 lx to 421.00 lx"},
           {Steady(ten), 1, 4500, "the factor would be 11.25, outside 0.1 to 10"},
           {Steady(ten), 1, 39, "the factor would be 0.0975, outside 0.1 to 10"},
       }) {
    const Verdict v = Judge(c.window, c.factor, c.meter, kNow);
    SCOPED_TRACE(c.refusal != nullptr ? c.refusal : "taken");
    EXPECT_EQ(v.ok, c.refusal == nullptr) << v.why;
    if (c.refusal != nullptr) {
      EXPECT_EQ(v.why.rfind(c.refusal, 0), 0U) << v.why;
    } else {
      EXPECT_DOUBLE_EQ(v.factor, c.becomes);
    }
  }
}

TEST(WithCalibration, SetsTheOneLineAndKeepsEveryOther) {
  struct Case {
    std::string text, becomes;
  };
  for (const Case& c : std::vector<Case>{
           {"", "calibration = 1.25\n"},
           {"# comment\n#calibration = 1\n", "# comment\n#calibration = 1\ncalibration = 1.25\n"},
           {"# a\ncalibration = 2\n\n# b\n", "# a\ncalibration = 1.25\n\n# b\n"},
           {"  calibration=2", "calibration = 1.25"},
           {"# no newline", "# no newline\ncalibration = 1.25\n"},
           {"calibrations = 2\n", "calibrations = 2\ncalibration = 1.25\n"},
       }) {
    EXPECT_EQ(WithCalibration(c.text, "1.25"), c.becomes) << c.text;
  }
  // A sensor's own factor, beside the first sensor's.
  EXPECT_EQ(
      WithCalibration("calibration = 2\ncalibration.shelf = 1\n", "1.25", "calibration.shelf"),
      "calibration = 2\ncalibration.shelf = 1.25\n");
  EXPECT_EQ(WithCalibration("calibration = 2\n", "1.25", "calibration.shelf"),
            "calibration = 2\ncalibration.shelf = 1.25\n");
  EXPECT_EQ(WithCalibration("calibration.shelf = 1\n", "1.25"),
            "calibration.shelf = 1\ncalibration = 1.25\n");
  EXPECT_EQ(FactorText(1.0), "1");
  EXPECT_EQ(FactorText(0.81234), "0.8123");
  EXPECT_EQ(FactorText(9.99999), "10");
}

// The run that measures now: the factor its start said, and its readings of
// the window only, an earlier run's left out.
TEST(RunWatch, TheFactorOfTheLastStartAndItsReadings) {
  const auto line = [](std::int64_t ago_ms, const std::string& message) {
    return "[" + FormatLogTime(kNow - ago_ms) + "] [log] [info] [x.cc:1] " + message;
  };
  RunWatch watch(kNow - kWindowMs, kNow + 5000);
  for (const std::string& l :
       {line(60000, "Open /dev/i2c-0 succeeded."),
        line(59000, "Calibration factor 2 from /etc/x.conf."),
        line(58000, "current illuminance: 800.00"), line(9000, "current illuminance: 810.00"),
        line(8500, "Calibration factor 3 from /etc/x.conf."),
        line(8000, "current illuminance: 820.00")}) {
    watch.Add(l);
  }
  EXPECT_TRUE(watch.started());
  EXPECT_EQ(watch.factor(), 2.0) << "a factor line is the start's only before its first reading";
  ASSERT_EQ(watch.window().size(), 2U);
  watch.Add(line(5000, "Open /dev/i2c-0 succeeded."));
  watch.Add(line(4000, "current illuminance: 400.00"));
  EXPECT_FALSE(watch.factor_said());
  EXPECT_EQ(watch.factor(), 1.0);
  ASSERT_EQ(watch.window().size(), 1U);
  EXPECT_EQ(watch.window()[0].lux, 400.0);
}

// Against the tool on the simulated sensor in a steady 400 lx: a dry run
// changes nothing; the meter's 500 lx then becomes factor 1.25 in the
// settings, whose comment stays; the tool restarted says it and reads 500.
TEST_F(LightTest, CalibratedAgainstAMeterInOneCommand) {
  SimulatedSensor sensor;
  sensor.SetLight([](double) { return 400.0; });
  const std::string settings = dir_.path() + "/light-test.conf";
  const std::string pid_file = dir_.path() + "/pid";
  WriteFile(settings, "# The tool's settings.\n# calibration = 1.0\n");
  // The restart, as systemctl would: the running tool ends, a new one starts.
  const std::string restart = dir_.path() + "/restart";
  WriteFile(restart, "#!/bin/sh\nkill $(cat " + pid_file + ")\nsleep 0.2\ncd " + work_ + " && { " +
                         tool_ + " >/dev/null 2>&1 & echo $! >" + pid_file + "; }\n");
  std::filesystem::permissions(restart, std::filesystem::perms::owner_all);
  setenv("LIGHT_TEST_CONFIG", settings.c_str(), 1);
  Child first(Command(tool_), work_);
  WriteFile(pid_file, std::to_string(first.pid()) + "\n");
  std::this_thread::sleep_for(milliseconds(7000));
  const std::vector<std::string> calibrate = {
      LIGHT_CALIBRATE, "--logs", bin_ + "/logs", "--config", settings, "--restart", restart};
  std::vector<std::string> dry_run = calibrate;
  dry_run.insert(dry_run.end(), {"--dry-run", "500"});
  const Outcome dry = RunToEnd(dry_run, work_);
  std::vector<std::string> real = calibrate;
  real.push_back("500");
  const Outcome done = RunToEnd(real, work_, std::chrono::seconds(40));
  unsetenv("LIGHT_TEST_CONFIG");
  const std::string after = ReadFile(log_);
  kill(std::stoi(ReadFile(pid_file)), SIGKILL);

  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("Would write calibration = 1.25 into " + settings), std::string::npos)
      << dry.out;
  EXPECT_EQ(done.status, 0) << done.err;
  const std::vector<std::string> said = Lines(done.out);
  ASSERT_EQ(said.size(), 5U) << done.out;
  EXPECT_EQ(said[0].rfind("Before: ", 0), 0U);
  EXPECT_NE(said[0].find("400.00 to 400.00 lx, mean 400.00 lx, measured with factor 1 (no "),
            std::string::npos);
  EXPECT_EQ(said[1], "The meter reads 500 lx: the factor becomes 1 x 500 / 400.00 = 1.25.");
  EXPECT_EQ(said[2], "Wrote calibration = 1.25 into " + settings + ".");
  EXPECT_EQ(said[4].rfind("After: ", 0), 0U);
  EXPECT_NE(said[4].find("500.00 to 500.00 lx, mean 500.00 lx, measured with factor 1.25."),
            std::string::npos);
  EXPECT_EQ(ReadFile(settings),
            "# The tool's settings.\n# calibration = 1.0\ncalibration = 1.25\n");
  const std::vector<std::string> texts = Texts(Messages(after, "log"));
  const auto start = std::find(texts.rbegin(), texts.rend(), "Open /dev/i2c-0 succeeded.");
  ASSERT_NE(start, texts.rend());
  EXPECT_EQ(*(start - 2), "Calibration factor 1.25 from " + settings + ".");
  EXPECT_EQ(*(start - 3), "current illuminance: 500.00");
}

// A board with two sensors: --sensor calibrates the one named, in its own
// log and setting; the first sensor's readings stay as they were.
TEST_F(LightTest, OneSensorOfSeveralCalibratedByName) {
  SimulatedSensor first, shelf(true, 0);
  first.SetLight([](double) { return 400.0; });
  shelf.SetAddresses({0x5C});
  shelf.SetLight([](double) { return 200.0; });
  const std::string settings = dir_.path() + "/light-test.conf";
  const std::string pid_file = dir_.path() + "/pid";
  WriteFile(settings, "name.i2c0-5c = shelf\n");
  const std::string restart = dir_.path() + "/restart";
  WriteFile(restart, "#!/bin/sh\nkill $(cat " + pid_file + ")\nsleep 0.2\ncd " + work_ + " && { " +
                         tool_ + " >/dev/null 2>&1 & echo $! >" + pid_file + "; }\n");
  std::filesystem::permissions(restart, std::filesystem::perms::owner_all);
  setenv("LIGHT_TEST_CONFIG", settings.c_str(), 1);
  Child tool(Command(tool_), work_);
  WriteFile(pid_file, std::to_string(tool.pid()) + "\n");
  std::this_thread::sleep_for(milliseconds(7000));
  const Outcome done = RunToEnd({LIGHT_CALIBRATE, "--logs", bin_ + "/logs", "--config", settings,
                                 "--restart", restart, "--sensor", "shelf", "300"},
                                work_, std::chrono::seconds(40));
  const Outcome unknown = RunToEnd(
      {LIGHT_CALIBRATE, "--logs", bin_ + "/logs", "--config", settings, "--sensor", "attic", "300"},
      work_);
  unsetenv("LIGHT_TEST_CONFIG");
  kill(std::stoi(ReadFile(pid_file)), SIGKILL);

  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("Wrote calibration.shelf = 1.5 into " + settings + "."),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("300.00 to 300.00 lx, mean 300.00 lx, measured with factor 1.5."),
            std::string::npos)
      << done.out;
  EXPECT_EQ(ReadFile(settings), "name.i2c0-5c = shelf\ncalibration.shelf = 1.5\n");
  const std::vector<std::string> first_log = Texts(Messages(ReadFile(log_), "log"));
  EXPECT_EQ(first_log.back(), "current illuminance: 400.00");
  EXPECT_EQ(std::count_if(first_log.begin(), first_log.end(),
                          [](const std::string& t) { return t.rfind("Calibration", 0) == 0; }),
            0);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no sensor 'attic' in " + bin_ + "/logs (sensors: i2c0-23, shelf)"),
            std::string::npos)
      << unknown.err;
}

}  // namespace

namespace {

// A run that began before its logs do: its start, and the factor it said,
// are in the archive; with no archive the command says how to go on.
TEST(LightCalibrate, TheFactorOfARunOlderThanItsLogsIsInTheArchive) {
  TempDir dir;
  const std::string logs = dir.Sub("logs"), archive = dir.Sub("archive");
  const std::int64_t now = LogClockNowMs();
  const auto line = [](std::int64_t time_ms, const std::string& message) {
    return "[" + FormatLogTime(time_ms) + "] [log] [info] [light_test.cc:40] " + message + "\n";
  };
  std::string recent;
  for (int ago = 9; ago >= 1; --ago)
    recent += line(now - ago * 1000, "current illuminance: 800.00");
  WriteFile(logs + "/light_test.log", recent);
  // Two days ago: the start, its factor, and its first reading (an archive's
  // day file is read as gzip, or as it is).
  const std::int64_t started = now - 2 * kDayMs;
  const std::string day = DayDate(DayOf(started));
  std::filesystem::create_directories(archive + "/" + day.substr(0, 4));
  WriteFile(archive + "/" + day.substr(0, 4) + "/" + day + ".log.gz",
            line(started, "Open /dev/i2c-0 succeeded.") +
                line(started + 900, "Calibration factor 2 from /etc/light-test/light-test.conf.") +
                line(started + 901, "current illuminance: 800.00"));
  std::vector<std::string> command = {LIGHT_CALIBRATE,
                                      "--logs",
                                      logs,
                                      "--archive",
                                      archive,
                                      "--config",
                                      dir.path() + "/light-test.conf",
                                      "--dry-run",
                                      "1000"};
  const Outcome found = RunToEnd(command, dir.path());
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("mean 800.00 lx, measured with factor 2.\n"), std::string::npos)
      << found.out;
  EXPECT_NE(found.out.find("the factor becomes 2 x 1000 / 800.00 = 2.5.\n"), std::string::npos);

  // A start that was its day's last line: the factor it said is the next
  // day's first.
  const std::string midnight_archive = dir.Sub("midnight");
  const std::int64_t last_ms = (DayOf(now) - 2) * kDayMs + kDayMs - 100;
  for (const auto& [time_ms, text] :
       {std::pair<std::int64_t, std::string>{last_ms, line(last_ms, "Open /dev/i2c-0 succeeded.")},
        {last_ms + 900,
         line(last_ms + 800, "Calibration factor 4 from /etc/light-test/light-test.conf.") +
             line(last_ms + 900, "current illuminance: 800.00")}}) {
    const std::string date = DayDate(DayOf(time_ms));
    std::filesystem::create_directories(midnight_archive + "/" + date.substr(0, 4));
    WriteFile(midnight_archive + "/" + date.substr(0, 4) + "/" + date + ".log.gz", text);
  }
  command[4] = midnight_archive;
  const Outcome across = RunToEnd(command, dir.path());
  EXPECT_EQ(across.status, 0) << across.err;
  EXPECT_NE(across.out.find("measured with factor 4.\n"), std::string::npos) << across.out;

  command[4] = dir.path() + "/no-archive";
  const Outcome unknown = RunToEnd(command, dir.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("neither the logs nor the archive hold the tool's start"),
            std::string::npos)
      << unknown.err;
}

// What the command refuses, or where it stops, leaves the settings as they
// should be: a bad command line or a file the tool would not take changes
// nothing; a restart that fails leaves the new factor written (owner and
// mode kept) and says so; a full disk leaves the old file whole and no
// scratch file behind. The log: a run started without a factor, reading
// 800 lx, against a meter's 1000 (factor 1.25).
TEST(LightCalibrate, ARefusalOrAFailedStepLeavesTheSettingsWhole) {
  TempDir dir;
  SmallDisk disk(64 * 1024);
  const std::string logs = dir.Sub("logs");
  const auto fresh_log = [&] {
    const std::int64_t now = LogClockNowMs();
    const auto line = [](std::int64_t time_ms, const std::string& message) {
      return "[" + FormatLogTime(time_ms) + "] [log] [info] [light_test.cc:40] " + message + "\n";
    };
    std::string text = line(now - 9500, "Open /dev/i2c-0 succeeded.");
    for (int ago = 9; ago >= 1; --ago)
      text += line(now - ago * 1000, "current illuminance: 800.00");
    WriteFile(logs + "/light_test.log", text);
  };
  struct Case {
    std::string config_dir;  // where the settings file is
    std::string settings;    // its text before
    std::vector<std::string> args;
    int status;
    std::string said;   // in the one line on standard error
    std::string after;  // the settings file's text after
    bool full_disk = false;
  };
  const std::string here = dir.path(), small = disk.path();
  const std::string refused_file = "calbration = 2\n";
  for (const Case& c : std::vector<Case>{
           {here, "# mine\n", {"abc"}, 2, "not a reading of a lux meter: abc", "# mine\n"},
           {here, "# mine\n", {"0"}, 2, "not a reading of a lux meter: 0", "# mine\n"},
           {here, "# mine\n", {}, 2, "give what the lux meter reads, one number", "# mine\n"},
           {here, "# mine\n", {"--bogus", "1000"}, 2, "unknown option --bogus", "# mine\n"},
           {here,
            refused_file,
            {"1000"},
            1,
            "line 1: unknown key 'calbration' (known: calibration, light_source, day_length_lux, "
            "sensors, name.SENSOR, calibration.SENSOR): the tool would not take the file; mend it "
            "first",
            refused_file},
           {here,
            "# mine\n",
            {"--restart", "false", "1000"},
            1,
            "'false' failed: the new factor is in " + here +
                "/light-test.conf and takes effect when the tool starts again",
            "# mine\ncalibration = 1.25\n"},
           {small,
            "# mine\ncalibration = 1\n",
            {"--restart", "true", "1000"},
            1,
            "/.light-test.conf.new: cannot be written: No space left on device",
            "# mine\ncalibration = 1\n",
            true},
       }) {
    SCOPED_TRACE(c.said);
    if (c.full_disk) REQUIRE_DISK(disk);
    const std::string config = c.config_dir + "/light-test.conf";
    WriteFile(config, c.settings);
    chmod(config.c_str(), 0640);
    if (c.full_disk) disk.Fill();
    fresh_log();
    std::vector<std::string> command = {LIGHT_CALIBRATE, "--logs",   logs,  "--archive",
                                        here + "/none",  "--config", config};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const Outcome run = RunToEnd(command, here);
    if (c.full_disk) disk.Free();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Lines(run.err).size(), 1U) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(config), c.after);
    struct stat info;
    ASSERT_EQ(stat(config.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    EXPECT_FALSE(std::filesystem::exists(c.config_dir + "/.light-test.conf.new"));
  }
}

}  // namespace
