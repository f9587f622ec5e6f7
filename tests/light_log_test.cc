// Reading the tool's log files back: lines, rotated files, the summary, and
// the chart command on generated logs.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "light_log/files.h"
#include "light_log/line.h"
#include "light_log/summary.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

// Each case pairs a raw line with the kind, lux and error flag the parser must give; the
// calibration factor is checked apart, since only one case carries it.
TEST(ParseLogLine, TellsReadingsRestartsEventsAndForeignLines) {
  using Kind = LogLine::Kind;
  struct Case {
    std::string line;
    Kind kind;
    double lux;
    bool error;
  };
  // A timestamp with milliseconds and its trailing space, put before every line below except the
  // last few, which test the timestamp itself.
  const std::string t = "[2026-12-08 23:06:44.123] ";
  // A reading needs exactly two decimals and no leading zero, and the "[log]" tag is optional. The
  // error flag follows the "[error]" level, so a read failure logged at info is only an event.
  // 1215568.50 is the largest reading kept, and 1215568.51 is refused.
  const std::vector<Case> cases = {
      {t + "[log] [info] [light_test.cc:14] current illuminance: 250.00", Kind::kReading, 250,
       false},
      {t + "[info] [light_test.cc:14] current illuminance: 54612.50", Kind::kReading, 54612.5,
       false},
      {t + "[log] [info] [light_test.cc:14] current illuminance: 0.00", Kind::kReading, 0, false},
      {t + "[log] [info] [illuminance.cc:18] Open /dev/i2c-0 succeeded.", Kind::kOpened, 0, false},
      {t + "[log] [info] [illuminance.cc:31] Current I2C address: 0x5c", Kind::kEvent, 0, false},
      {t + "[log] [error] [illuminance.cc:15] Open /dev/i2c-0 error!", Kind::kEvent, 0, true},
      {t + "[log] [error] [illuminance.cc:93] Read /dev/i2c-0 at 0x23 failed: Remote I/O error",
       Kind::kReadFailed, 0, true},
      {t + "[error] [illuminance.cc:93] Read /dev/i2c-0 at 0x5c failed: short read: 1 of 2 bytes",
       Kind::kReadFailed, 0, true},
      {t + "[log] [info] [illuminance.cc:82] Read /dev/i2c-0 at 0x23 failed: x", Kind::kEvent, 0,
       false},
      {t + "[log] [info] [illuminance.cc:82] Sensor at 0x23 on /dev/i2c-0 is back after 3.3 s.",
       Kind::kEvent, 0, false},
      {t + "[log] [info] [illuminance.cc:99] Light beyond the measuring range: at least "
           "121556.85 lx.",
       Kind::kBeyondRange, 0, false},
      {t + "[info] [light_test.cc:14] current illuminance: 121556.85", Kind::kReading, 121556.85,
       false},
      // The dark range, and the widest range's top times the largest factor.
      {t + "[log] [info] [light_test.cc:43] current illuminance: 0.11", Kind::kReading, 0.11,
       false},
      {t + "[log] [info] [light_test.cc:43] current illuminance: 1215568.50", Kind::kReading,
       1215568.5, false},
      {t + "[log] [info] [illuminance.cc:163] Measuring range narrowed for the dark: up to "
           "7417.84 lx.",
       Kind::kEvent, 0, false},
      {t + "[log] [info] [light_test.cc:41] Calibration factor 1.25 from /etc/light-test/"
           "light-test.conf.",
       Kind::kCalibration, 0, false},
      {t + "[log] [info] [light_test.cc:41] Calibration factor 1.2x from /x.", Kind::kEvent, 0,
       false},
      // Cut short, or not the tool's.
      {t + "[log] [info] [light_test.cc:14] current illuminance: 25", Kind::kUnparsed, 0, false},
      {t + "[log] [info] [light_test.cc:14] current illuminance: 250.0", Kind::kUnparsed, 0, false},
      {t + "[log] [info] [light_test.cc:14] current illuminance: -1.00", Kind::kUnparsed, 0, false},
      // A card's bit flips: more light than the sensor measures, or no number
      // the tool writes.
      {t + "[info] [light_test.cc:14] current illuminance: 1215568.51", Kind::kUnparsed, 0, false},
      {t + "[info] [light_test.cc:14] current illuminance: 92233720368547758.07", Kind::kUnparsed,
       0, false},
      {t + "[info] [light_test.cc:14] current illuminance: 1e308.00", Kind::kUnparsed, 0, false},
      {t + "[info] [light_test.cc:14] current illuminance: inf", Kind::kUnparsed, 0, false},
      {t + "[info] [light_test.cc:14] current illuminance: 0250.00", Kind::kUnparsed, 0, false},
      {t + "[info] [light_test.cc:14] current illuminance: 2 0.00", Kind::kUnparsed, 0, false},
      {t + "[log] [info] [light_te", Kind::kUnparsed, 0, false},
      {"[2026-12-08 23:06", Kind::kUnparsed, 0, false},
      {"[2026-13-08 23:06:44.123] [info] [a.cc:1] x", Kind::kUnparsed, 0, false},
      {"Dec  8 23:06:44 board kernel: i2c i2c-0: timeout", Kind::kUnparsed, 0, false},
      {"", Kind::kUnparsed, 0, false},
  };
  for (const Case& c : cases) {
    const LogLine parsed = ParseLogLine(c.line);
    EXPECT_EQ(parsed.kind, c.kind) << c.line;
    // Every kind but kCalibration must leave the factor at 0.0, and the one calibration case
    // expects exactly 1.25.
    EXPECT_EQ(parsed.factor, c.kind == Kind::kCalibration ? 1.25 : 0.0) << c.line;
    // Doubles are compared exactly, so the parsed value must equal the literal bit for bit; lines
    // that are not readings must leave lux at 0.
    EXPECT_EQ(parsed.lux, c.lux) << c.line;
    EXPECT_EQ(parsed.error, c.error) << c.line;
  }
}

TEST(ParseLogTime, ReadsTheLogsWallClock) {
  // A local variable that ParseLogTime overwrites on each successful call.
  std::int64_t ms = 0;
  ASSERT_TRUE(ParseLogTime("1970-01-01 00:00:01.500", &ms));
  EXPECT_EQ(ms, 1500);
  ASSERT_TRUE(ParseLogTime("2000-03-01 00:00:00", &ms));
  // Milliseconds since 1970 UTC: 10957 days to 2000, plus 31 for January and 29 for the leap
  // February, gives 11017 days, times 86400000.
  EXPECT_EQ(ms, 951868800000);
  // FormatLogTime must give the parsed text back, with three-digit milliseconds, a leap day
  // included.
  for (const char* time : {"2026-12-08 23:06:44.123", "2024-02-29 12:00:00.000"}) {
    ASSERT_TRUE(ParseLogTime(time, &ms)) << time;
    EXPECT_EQ(FormatLogTime(ms), time);
  }
  // A date alone, hour 24, a 'T' separator and plain text are all refused.
  for (const char* bad : {"2026-12-08", "2026-12-08 24:00:00", "2026-12-08T23:06:44", "x"}) {
    EXPECT_FALSE(ParseLogTime(bad, &ms)) << bad;
  }
}

// Writes log files the way the tool leaves them.
class LogDir : public testing::Test {
 protected:
  // Lines carry the "[log]" tag and a fixed source location, and each ends with a newline, as the
  // tool writes them.
  std::string Line(const std::string& time, const std::string& message,
                   const std::string& level = "info") {
    return "[" + time + "] [log] [" + level + "] [light_test.cc:14] " + message + "\n";
  }
  // The second count becomes minutes and seconds after 10:00 with .250 milliseconds, so second 78
  // is 10:01:18.250. Lux is printed with two decimals, as the parser requires.
  std::string Reading(int second, double lux) {
    char time[32], value[32];
    std::snprintf(time, sizeof(time), "2026-06-01 10:%02d:%02d.250", second / 60, second % 60);
    std::snprintf(value, sizeof(value), "%.2f", lux);
    return Line(time, std::string("current illuminance: ") + value);
  }

  // logs_ is declared after dir_, so it is built from an already constructed temporary directory.
  TempDir dir_;
  std::string logs_ = dir_.Sub("logs");
};

TEST_F(LogDir, FindsTheLiveFileAndItsRotatedSiblingsOldestFirst) {
  std::string error;
  // An empty directory gives an empty path and a "no log file" error, and a missing directory also
  // gives an empty path.
  EXPECT_EQ(FindLogFile(logs_, &error), "");
  EXPECT_NE(error.find("no log file"), std::string::npos);
  EXPECT_EQ(FindLogFile(dir_.path() + "/missing", &error), "");

  // Empty files are enough, since only the names are looked at.
  for (const char* name : {"light_test.log", "light_test.1.log", "light_test.2.log"}) {
    WriteFile(logs_ + "/" + name, "");
  }
  EXPECT_EQ(FindLogFile(logs_, &error), logs_ + "/light_test.log");
  // The family is ordered oldest first: the higher the rotation number, the older the file.
  EXPECT_EQ(LogFamily(logs_ + "/light_test.log"),
            (std::vector<std::string>{logs_ + "/light_test.2.log", logs_ + "/light_test.1.log",
                                      logs_ + "/light_test.log"}));
  fs::remove(logs_ + "/light_test.2.log");
  EXPECT_EQ(LogFamily(logs_ + "/light_test.log").size(), 2U);

  // A second, unrelated .log file makes the directory ambiguous, yet that file, named directly, is
  // returned as given.
  WriteFile(logs_ + "/other.log", "");
  EXPECT_EQ(FindLogFile(logs_, &error), "");
  EXPECT_NE(error.find("several log files"), std::string::npos);
  EXPECT_EQ(FindLogFile(logs_ + "/other.log", &error), logs_ + "/other.log");
}

TEST_F(LogDir, SummarisesAcrossRotationRestartsGapsAndDarkness) {
  // Older file: readings 0..9; the live file goes on at 10 (no gap across
  // the rotation), then darkness, the tool down from 15 to 75, a restart, and
  // a last line cut short by a power cut.
  std::string older = Line("2026-06-01 09:59:59.900", "Open /dev/i2c-0 succeeded.");
  for (int s = 0; s < 10; ++s) older += Reading(s, 100 + s);
  std::string live;
  for (int s = 10; s < 13; ++s) live += Reading(s, 200);
  for (int s = 13; s < 16; ++s) live += Reading(s, 0);
  live += "garbage from elsewhere\n";
  live += Line("2026-06-01 10:01:15.000", "Open /dev/i2c-0 succeeded.");
  live += Line("2026-06-01 10:01:15.300", "Current I2C address: 0x23");
  for (int s = 76; s < 78; ++s) live += Reading(s, 0);
  live += Reading(78, 50);
  // The first 70 characters end inside "current illuminance:", before the number, so this last
  // line counts as unparsed and as no reading.
  live += Reading(79, 5000).substr(0, 70);  // no newline
  WriteFile(logs_ + "/light_test.1.log", older);
  WriteFile(logs_ + "/light_test.log", live);

  SummaryBuilder builder;
  std::string error;
  // The family comes oldest first, so the readings are added in time order.
  ASSERT_TRUE(builder.AddFiles(LogFamily(logs_ + "/light_test.log"), &error)) << error;
  const Summary s = builder.Finish();

  // 10 readings from the older file, 6 before the downtime and 3 after it; the cut line adds none.
  ASSERT_EQ(s.readings.size(), 19U);
  EXPECT_EQ(FormatLogTime(s.readings.front().time_ms), "2026-06-01 10:00:00.250");
  EXPECT_EQ(FormatLogTime(s.readings.back().time_ms), "2026-06-01 10:01:18.250");
  EXPECT_EQ(s.min, 0.0);
  EXPECT_EQ(s.max, 200.0);
  // Readings 100 to 109 sum to 1045, three of 200 make 600, and one of 50; the zeros add nothing.
  EXPECT_DOUBLE_EQ(s.mean, (1045.0 + 600 + 50) / 19);
  // The one-second step across the rotation is no gap; only the step from 10:00:15.250 to
  // 10:01:16.250 is.
  ASSERT_EQ(s.gaps.size(), 1U);
  EXPECT_EQ(FormatLogTime(s.gaps[0].from_ms), "2026-06-01 10:00:15.250");
  EXPECT_EQ(FormatLogTime(s.gaps[0].to_ms), "2026-06-01 10:01:16.250");
  // One restart for each "Open ... succeeded." line, the first line of the older file included.
  EXPECT_EQ(s.restarts.size(), 2U);
  // The darkness before the gap and after it are two runs: the tool was down
  // in between.
  ASSERT_EQ(s.zero_runs.size(), 2U);
  EXPECT_EQ(s.zero_runs[0].readings, 3U);
  EXPECT_EQ(s.zero_runs[1].readings, 2U);
  // The "Current I2C address" line is an event, so it is not counted here.
  EXPECT_EQ(s.unparsed, 2U);  // the foreign line and the cut one
}

TEST_F(LogDir, KeepsOnlyTheRequestedWindow) {
  std::string live;
  for (int s = 0; s < 30; ++s) live += Reading(s, s);
  WriteFile(logs_ + "/light_test.log", live);
  std::int64_t from, to;
  ASSERT_TRUE(ParseLogTime("2026-06-01 10:00:10", &from));
  ASSERT_TRUE(ParseLogTime("2026-06-01 10:00:20", &to));

  // Only readings between from and to are kept.
  SummaryBuilder builder(from, to);
  std::string error;
  ASSERT_TRUE(builder.AddFiles({logs_ + "/light_test.log"}, &error));
  const Summary s = builder.Finish();

  // Readings fall at s.250, so 10:00:10.250 through 10:00:19.250 are inside the window and 20.250
  // is past its end.
  ASSERT_EQ(s.readings.size(), 10U);  // 10.250 to 19.250
  EXPECT_EQ(s.min, 10.0);
  EXPECT_EQ(s.max, 19.0);
}

#ifdef LIGHT_CHART
// Compiled only when LIGHT_CHART names the chart program. Seconds whose remainder by 40 is under
// 10 read 0, which gives three dark runs at 0, 40 and 80 for the summary's darkness section; the
// rest read 10 times the second.
TEST_F(LogDir, ChartsAPngOfTheRequestedSizeAndPrintsTheSummary) {
  std::string live = Line("2026-06-01 09:59:59.900", "Open /dev/i2c-0 succeeded.");
  for (int s = 0; s < 120; ++s) live += Reading(s, s % 40 < 10 ? 0 : 10 * s);
  WriteFile(logs_ + "/light_test.log", live);

  for (const bool log_scale : {false, true}) {
    const std::string png = dir_.path() + (log_scale ? "/log.png" : "/linear.png");
    std::vector<std::string> args = {"-o", png, "--size", "640x360", logs_};
    // The log-scale run puts its flag before all the other arguments.
    if (log_scale) args.insert(args.begin(), "--log-scale");
    const Outcome outcome = RunToEnd(Command(LIGHT_CHART, args), dir_.path());

    ASSERT_EQ(outcome.status, 0) << outcome.err;
    unsigned width = 0, height = 0;
    // PngSize takes the width and height from the written file's bytes.
    ASSERT_TRUE(PngSize(ReadFile(png), &width, &height)) << png;
    EXPECT_EQ(width, 640U);
    EXPECT_EQ(height, 360U);
    // The "Open" line is not a reading, so exactly the 120 readings are counted.
    EXPECT_NE(outcome.out.find("Readings: 120\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Runs of 0.00 (darkness"), std::string::npos);
  }
}

// A missing path and a directory with no log file must both fail with exactly one stderr line.
TEST_F(LogDir, SaysInOneLineWhenThereIsNothingToChart) {
  for (const std::string& input : {dir_.path() + "/missing", logs_}) {
    const Outcome outcome = RunToEnd(Command(LIGHT_CHART, {input}), dir_.path());
    EXPECT_NE(outcome.status, 0);
    EXPECT_EQ(Lines(outcome.err).size(), 1U) << outcome.err;
    // rfind at position 0 checks the prefix: the message must begin with the program's name.
    EXPECT_EQ(outcome.err.rfind("light_chart: ", 0), 0U) << outcome.err;
  }
}
#endif

}  // namespace
