// light_archive as a process over logs written and rotated as the tool does,
// and light_chart over what it keeps.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "light_log/archive.h"
#include "small_disk.h"
#include "test_process.h"

namespace {

namespace fs = std::filesystem;

// The tool's logs: lines appended to the live file, rotated by renames.
class Logs : public testing::Test {
 protected:
  // A line logged `n` seconds into the day (and n % 1000 ms); a reading of n lux by default.
  std::string Line(const std::string& date, int n, std::string message = "",
                   const std::string& level = "info") {
    if (message.empty()) message = "current illuminance: " + std::to_string(n) + ".00";
    char line[200];
    std::snprintf(line, sizeof(line), "[%s %02d:%02d:%02d.%03d] [log] [%s] [light_test.cc:14] %s",
                  date.c_str(), n / 3600 % 24, n / 60 % 60, n % 60, n % 1000, level.c_str(),
                  message.c_str());
    return line;
  }
  void Log(int count, const std::string& date = "2026-06-01") {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += Line(date, next_) + "\n", logged_.push_back(Line(date, next_++));
    Append(text);
  }
  void Append(const std::string& text) const { WriteFile(live_, ReadFile(live_) + text); }
  // The first half of a rotation (x.1.log to x.2.log), or the second.
  void Rotate(bool first_half = true, bool second_half = true) const {
    if (first_half) fs::rename(logs_ + "/light_test.1.log", logs_ + "/light_test.2.log", ec_);
    if (second_half) fs::rename(live_, logs_ + "/light_test.1.log", ec_), WriteFile(live_, "");
  }
  std::vector<std::string> Run(std::vector<std::string> launcher = {}) const {
    for (const std::string& word :
         Command(LIGHT_ARCHIVE, {"--logs", logs_, "--archive", archive_, "--config", config_})) {
      launcher.push_back(word);
    }
    return launcher;
  }
  Outcome Archive() const { return RunToEnd(Run(), dir_.path()); }
  // Every line of the archive, day by day, in the order logged.
  std::vector<std::string> Archived() const {
    std::string text;
    for (const ArchiveDay& day : ListArchive(archive_)) {
      const Outcome zcat = RunToEnd({"zcat", day.file}, dir_.path());
      EXPECT_EQ(zcat.status, 0) << day.file << ": " << zcat.err;
      text += zcat.out;
    }
    return Lines(text);
  }

  TempDir dir_;
  std::string logs_ = dir_.Sub("logs"), live_ = logs_ + "/light_test.log";
  std::string archive_ = dir_.path() + "/archive", config_ = dir_.path() + "/archive.conf";
  std::vector<std::string> logged_;
  int next_ = 36000;
  mutable std::error_code ec_;
};

// Runs (r) between lines logged (l: ten lines), rotations (o) and halves of
// one (h: x.1.log to x.2.log; H: the live file to x.1.log): every line the
// logs still hold is archived once, and a hole is said once.
TEST_F(Logs, RotationsAndMissedRunsLoseNothingTheLogsHold) {
  struct Case {
    std::string steps;
    int lost;   // lines gone from the logs before a run took them
    int holes;  // said: a first run has none to say
  };
  for (const Case& c : std::vector<Case>{{"lrlr", 0, 0},
                                         {"lloolr", 0, 0},
                                         {"llrlolr", 0, 0},
                                         {"lrlolololr", 10, 1},
                                         {"lolrlhrHlr", 0, 0},
                                         {"lololololr", 20, 0}}) {
    SCOPED_TRACE(c.steps);
    fs::remove_all(archive_), fs::remove_all(logs_), fs::create_directories(logs_);
    logged_.clear();
    int holes = 0;
    for (const char step : c.steps) {
      if (step == 'l') Log(10);
      if (step == 'o' || step == 'h' || step == 'H') Rotate(step != 'H', step != 'h');
      if (step != 'r') continue;
      const Outcome run = Archive();
      ASSERT_EQ(run.status, 0) << run.err;
      holes += run.out.find("The archive has a hole from ") == 0;
    }
    EXPECT_EQ(holes, c.holes);
    const std::vector<std::string> archived = Archived();
    EXPECT_EQ(archived.size() + c.lost, logged_.size());
    auto at = logged_.begin();  // in the order logged
    for (const std::string& line : archived) at = std::find(at, logged_.end(), line);
    EXPECT_NE(at, logged_.end());
  }
}

// Several sensors: each one's logs into an archive of its own, every line
// once across runs and its own rotations, each read back on its own; a
// sensor named but without a log is none.
TEST_F(Logs, EachSensorsDaysInItsOwnArchive) {
  const std::string canopy = logs_ + "/canopy";
  fs::create_directories(canopy);
  WriteFile(logs_ + "/sensors", "i2c1-23 .\ncanopy canopy\nmissing missing\n");
  std::vector<std::string> theirs;
  const auto log_canopy = [&](int from, int count) {
    std::string text;
    for (int n = from; n < from + count; ++n) {
      theirs.push_back(Line("2026-06-01", n, "current illuminance: " + std::to_string(n) + ".50"));
      text += theirs.back() + "\n";
    }
    WriteFile(canopy + "/light_test.log", ReadFile(canopy + "/light_test.log") + text);
  };
  Log(10);
  log_canopy(40000, 10);
  ASSERT_EQ(Archive().status, 0);
  fs::rename(canopy + "/light_test.log", canopy + "/light_test.1.log");
  log_canopy(40010, 5);
  Log(5);
  const Outcome second = Archive();
  ASSERT_EQ(second.status, 0) << second.err;

  EXPECT_EQ(Archived(), logged_) << "the first sensor's archive, as ever";
  std::string text;
  for (const ArchiveDay& day : ListArchive(archive_ + "/canopy")) {
    text += RunToEnd({"zcat", day.file}, dir_.path()).out;
  }
  EXPECT_EQ(Lines(text), theirs);
  EXPECT_FALSE(fs::exists(archive_ + "/missing"));
  EXPECT_EQ(ReadFile(archive_ + "/sensors"), "i2c1-23 .\ncanopy canopy\n");
#ifdef LIGHT_CHART
  // Read back by name, from the archive alone, as from a board's copy.
  const Outcome csv = RunToEnd(
      Command(LIGHT_CHART, {"--sensor", "canopy", "--csv", dir_.path() + "/c.csv", archive_}),
      dir_.path());
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(Lines(ReadFile(dir_.path() + "/c.csv")).size(), theirs.size() + 1);
  EXPECT_NE(ReadFile(dir_.path() + "/c.csv").find(",40014.50,ok"), std::string::npos);
  const Outcome listed = RunToEnd(Command(LIGHT_CHART, {"--sensors", archive_}), dir_.path());
  EXPECT_EQ(listed.out, "i2c1-23\t" + archive_ + "\ncanopy\t" + archive_ + "/canopy\n");
#endif
}

// A power cut's NULs: only a whole line after them is taken, and a line still
// being written is taken once it is whole.
TEST_F(Logs, TornTailsAndClockStepsBackAcrossMidnight) {
  Log(2, "2026-06-02");
  Append(std::string(300, '\0') + Line("2026-06-02", 1) + "\n" + std::string(50, '\0'));
  ASSERT_EQ(Archive().status, 0);
  // The clock set back: yesterday's lines, and a line the same as one before.
  Append(Line("2026-06-01", 5) + "\n" + Line("2026-06-01", 5) + "\n" +
         Line("2026-06-02", 1).substr(0, 40));
  ASSERT_EQ(Archive().status, 0);
  Append(Line("2026-06-02", 1).substr(40) + "\n");
  const Outcome run = Archive();
  EXPECT_EQ(run.out, "Took 1 line into 2026-06-02 (1).\n");
  EXPECT_EQ(Archived(),
            (std::vector<std::string>{Line("2026-06-01", 5), Line("2026-06-01", 5), logged_[0],
                                      logged_[1], Line("2026-06-02", 1), Line("2026-06-02", 1)}));
}

// SIGKILL at each rename and each fsync of a run, and while it compresses:
// every file reads whole at once, and the next run leaves each line once.
TEST_F(Logs, KilledAtAnyMomentEachLineEndsUpOnce) {
  if (std::string(TEST_LAUNCHER).size() > 0) GTEST_SKIP() << "strace needs the native tool";
  Log(30000, "2026-06-01"), Log(30000, "2026-06-02"), Log(100, "2026-06-01");
  for (const std::string call : {"rename", "fsync"}) {
    for (int n = 1; n <= 7; ++n) {
      SCOPED_TRACE(call + " " + std::to_string(n));
      RunToEnd(Run({"strace", "-o", "/dev/null", "-e",
                    "inject=" + call + ":signal=KILL:when=" + std::to_string(n)}),
               dir_.path());
      Archived();  // zcat reads every day file whole
      if (n % 3 == 0) Log(5);
    }
  }
  Child killed(Run(), dir_.path());
  killed.StopAfter(std::chrono::milliseconds(60));
  ASSERT_EQ(Archive().status, 0);
  std::vector<std::string> archived = Archived(), expected = logged_;
  std::sort(archived.begin(), archived.end()), std::sort(expected.begin(), expected.end());
  EXPECT_EQ(archived, expected);
}

// Room: the run stops before it takes the free space below min_free_mib, or
// when the disk fills under it, and takes everything once there is room.
TEST_F(Logs, AFullDiskStopsARunAndTheNextTakesEverything) {
  SmallDisk disk(4 << 20);
  REQUIRE_DISK(disk);
  archive_ = disk.path() + "/archive";
  Log(20000);
  for (const char* setting : {"min_free_mib = 4", "min_free_mib = 0"}) {
    WriteFile(config_, std::string(setting) + "\n");
    if (setting[15] == '0') disk.Fill();
    const Outcome full = Archive();
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(Lines(full.err).size(), 1U) << full.err;
    EXPECT_NE(full.err.find(std::string("MiB and ") + setting[15] + " MiB must stay free"),
              std::string::npos)
        << full.err;
    EXPECT_TRUE(Archived().empty());
    disk.Free();
  }
  ASSERT_EQ(Archive().status, 0);
  EXPECT_EQ(Archived(), logged_);
}

// keep_days removes the days older than that, and says which; a bad
// settings line is one line naming the file and the line, and status 78.
TEST_F(Logs, KeepDaysAndBadSettings) {
  const std::time_t now = std::time(nullptr);
  char today[16], old[16], older[16];
  for (auto [date, days] : {std::pair{today, 0}, {old, 31}, {older, 40}}) {
    const std::time_t t = now - days * 86400;
    std::strftime(date, 16, "%Y-%m-%d", std::localtime(&t));
  }
  Log(3, older), Log(3, old), Log(3, today);
  ASSERT_EQ(Archive().status, 0);
  WriteFile(config_, "# kept\nkeep_days = 30\n");
  Log(3, today);
  const Outcome run = Archive();
  EXPECT_NE(run.out.find("Removed 2 day files older than 30 days (keep_days): " +
                         std::string(older) + " to " + old + ".\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(ListArchive(archive_).size(), 1U);
  for (const auto& [text, said] : std::vector<std::pair<std::string, std::string>>{
           {"keep_days = 3\nkeep_days = 4\n", "line 2: 'keep_days' is set already on line 1"},
           {"min_free_mib = -1\n",
            "line 1: 'min_free_mib' is a whole number from 0 to 1048576 (MiB)"},
           {"keepdays = 3\n", "line 1: unknown key 'keepdays' (known: min_free_mib, keep_days)"},
           {"\nkeep_days\n", "line 2: not a 'key = value' line"}}) {
    WriteFile(config_, text);
    const Outcome bad = Archive();
    EXPECT_EQ(bad.status, 78);
    EXPECT_EQ(bad.err, "light_archive: " + config_ + ", " + said + "\n");
  }
}

#ifdef LIGHT_CHART
// The archive and the live logs hold the last days both: each reading is
// counted once, by its place in the logs; a line the same as an earlier one
// (the clock set back) is a reading of its own. The days' digests, made run
// by run, say what the lines say, also where a run of failed readings, of
// darkness, or a restart falls between two runs.
TEST_F(Logs, LightChartCountsEachReadingOnceOverArchiveAndLogs) {
  const std::string day = "2026-06-01";
  const auto reading = [&](int n, const char* value) {
    Append(Line(day, n, std::string("current illuminance: ") + value) + "\n");
  };
  const auto failure = [&](int n) {
    Append(Line(day, n, "Read /dev/i2c-0 at 0x23 failed: Remote I/O error", "error") + "\n");
    reading(n, "0.00");
  };
  Log(1000, day), failure(37000), failure(37001);
  ASSERT_EQ(Archive().status, 0);
  failure(37002), reading(37003, "0.00");
  ASSERT_EQ(Archive().status, 0);
  reading(37004, "0.00"), Append(Line(day, 37099, "Open /dev/i2c-0 succeeded.") + "\n");
  ASSERT_EQ(Archive().status, 0);
  next_ = 37100, Log(2000, day), Log(2000, "2026-06-02"), Append(Line("2026-06-02", 36000) + "\n");
  ASSERT_EQ(Archive().status, 0);
  Log(10, "2026-06-02"), Append(Line("2026-06-02", 36000) + "\n"), Log(10, "2026-06-03");
  const auto chart = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--daily");
    const Outcome out = RunToEnd(Command(LIGHT_CHART, args), dir_.path());
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out.substr(out.out.find("First reading"));
  };
  const std::string logs_alone = chart({logs_});
  for (const char* said : {"\nReadings: 5024\n", "): 3, in 1 runs\n", "also failures): 1\n",
                           "the tool was down): 1\n"}) {
    EXPECT_NE(logs_alone.find(said), std::string::npos) << said << logs_alone;
  }
  EXPECT_EQ(chart({archive_, logs_}), logs_alone);
  EXPECT_NE(chart({ArchiveDayFile(archive_, "2026-06-02"), logs_}).find("\nReadings: 5024\n"),
            std::string::npos);
  // 2026-06-01 from its lines (not whole in the window), 2026-06-02 from its digest.
  const std::string from = "2026-06-01 10:20:00";
  EXPECT_EQ(chart({"--from", from, archive_, logs_}), chart({"--from", from, logs_}));
}

// A run's light source, said at its start on one day, counts its readings
// on the next days too: through the archive once the logs have rotated the
// line away, in a window that starts after it, and in the digests that a
// run makes anew from an older version's.
TEST_F(Logs, ARunsLightSourceCountsOnAcrossDaysRotationsAndDigests) {
  Append(Line("2026-06-01", 35999, "Open /dev/i2c-0 succeeded.") + "\n" +
         Line("2026-06-01", 35999,
              "Light source high-pressure-sodium (82 lx per umol/m2/s) from /etc/x.") +
         "\n");
  Log(100, "2026-06-01");
  ASSERT_EQ(Archive().status, 0);
  for (int i = 0; i < 3; ++i) Rotate(), Log(100, "2026-06-02");
  ASSERT_EQ(Archive().status, 0);
  ASSERT_EQ(ReadFile(live_).find("Light source"), std::string::npos);
  const auto table = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "--daily");
    const Outcome out = RunToEnd(Command(LIGHT_CHART, args), dir_.path());
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out.substr(out.out.find("\ndate "));
  };
  const std::string as_logged = table({archive_, logs_});
  EXPECT_EQ(table({"--light-source", "82", archive_, logs_}), as_logged);
  EXPECT_NE(table({"--light-source", "sunlight", archive_, logs_}), as_logged);
  const std::string day2 = "2026-06-02 10:03:00";  // the day read from its lines
  const std::string from_day2 = table({"--from", day2, archive_, logs_});
  EXPECT_EQ(from_day2, table({"--from", day2, "--light-source", "82", archive_, logs_}));
  EXPECT_NE(from_day2.find("\n2026-06-02 "), std::string::npos) << from_day2;

  // Digests of the version before: made anew by the next run, the same
  // table (the second day's light source from the first day's digest).
  for (const char* date : {"2026-06-01", "2026-06-02"}) {
    const std::string digest = DigestFile(ArchiveDayFile(archive_, date));
    std::string text = ReadFile(digest);
    text.replace(text.find("digest 2 "), 9, "digest 1 ");
    WriteFile(digest, text);
  }
  EXPECT_EQ(table({archive_, logs_}), as_logged);  // from their lines meanwhile
  const Outcome run = Archive();
  EXPECT_NE(run.out.find("Made the digests of 2 days anew"), std::string::npos) << run.out;
  for (const char* date : {"2026-06-01", "2026-06-02"}) {
    EXPECT_EQ(
        ReadFile(DigestFile(ArchiveDayFile(archive_, date))).rfind("light_archive digest 2 ", 0),
        0U);
  }
  EXPECT_EQ(table({archive_, logs_}), as_logged);
  EXPECT_EQ(table({"--from", day2, archive_, logs_}), from_day2);
}
#endif

}  // namespace
