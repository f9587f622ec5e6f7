// Calibrates the board's sensor against a lux meter held beside it: takes the
// tool's readings of the last 10 s from its log and, when they are steady,
// writes the factor that makes them what the meter reads into the tool's
// settings, restarts the tool, and shows its readings before and after.

#include <fmt/format.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "calibration.h"
#include "light_log/archive.h"
#include "light_log/files.h"
#include "light_log/line.h"
#include "settings/settings.h"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: light_calibrate [options] LUX\n"
    "  LUX: what a lux meter held beside the sensor reads now.\n"
    "  -n, --dry-run        say what would be done, and do nothing\n"
    "      --logs DIR       the tool's logs (default /opt/light-test/bin/logs)\n"
    "      --archive DIR    where the tool's start is looked for when its logs no\n"
    "                       longer hold it (default /var/lib/light-test/archive)\n"
    "      --config FILE    the tool's settings (default /etc/light-test/light-test.conf)\n"
    "      --restart CMD    how the tool is restarted (default: systemctl restart light-test)\n"
    "      --sensor NAME    calibrate the sensor NAME, on a board with several (its\n"
    "                       logs and archive; writes calibration.NAME)\n"
    "  -h, --help           this help\n";

constexpr int kExitUsage = 2;
// From the restart to the new run's readings, at most.
constexpr auto kComeBack = std::chrono::seconds(30);
constexpr std::size_t kReadingsAfter = 5;

struct Options {
  double lux = 0;
  bool dry_run = false;
  std::string logs = "/opt/light-test/bin/logs";
  std::string archive = "/var/lib/light-test/archive";
  std::string config = kToolSettingsFile;
  std::string restart = "systemctl restart light-test";
  std::string sensor;  // "": the one sensor, or the first
};

int Fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "light_calibrate: %s\n", message.c_str());
  return status;
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  static const option kOptions[] = {
      {"dry-run", no_argument, nullptr, 'n'},       {"logs", required_argument, nullptr, 'l'},
      {"archive", required_argument, nullptr, 'a'}, {"config", required_argument, nullptr, 'c'},
      {"restart", required_argument, nullptr, 'r'}, {"sensor", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // errors are said in one line of our own
  for (int c; (c = getopt_long(argc, argv, ":nh", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'n':
        o->dry_run = true;
        break;
      case 'l':
        o->logs = optarg;
        break;
      case 'a':
        o->archive = optarg;
        break;
      case 'c':
        o->config = optarg;
        break;
      case 'r':
        o->restart = optarg;
        break;
      case 's':
        if (!IsSensorName(optarg) && !IsSensorLocation(optarg)) {
          *error = std::string("not a sensor's name or place: ") + optarg;
          return false;
        }
        o->sensor = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case ':':
        *error = std::string(argv[optind - 1]) + " needs a value";
        return false;
      default:
        *error = std::string("unknown option ") + argv[optind - 1] + " (see --help)";
        return false;
    }
  }
  if (optind + 1 != argc) {
    *error = "give what the lux meter reads, one number (see --help)";
    return false;
  }
  char* end = nullptr;
  o->lux = std::strtod(argv[optind], &end);
  if (end == argv[optind] || *end != '\0' || !(o->lux > 0) || o->lux > 1e7) {
    *error = std::string("not a reading of a lux meter: ") + argv[optind];
    return false;
  }
  return true;
}

// The log's lines from `place` on (from the oldest file's start when the
// place is not known) into `watch`; the place after the last whole line in
// `*place`.
bool ReadLog(const std::string& log_file, LogPlace* place, RunWatch* watch, std::string* error) {
  LogFiles files;
  if (!files.Open(log_file, false, error)) return false;
  std::size_t file = 0;
  std::uint64_t offset = 0;
  if (place->known() && files.Find(*place, &file)) offset = place->offset;
  return files.Read(
      file, offset,
      [&](std::string_view text, std::size_t in_file, std::uint64_t end) {
        watch->Add(AfterNuls(text));
        *place = files.PlaceAfter(in_file, end, text);
      },
      error);
}

// The factor of the last start the archive holds, for a run that began
// before the logs do. False when it holds none.
bool FactorFromArchive(const std::string& archive, double* factor, bool* said) {
  const std::vector<ArchiveDay> days = ListArchive(archive);
  for (std::size_t newest = days.size(); newest-- > 0;) {
    RunWatch watch(INT64_MIN, INT64_MAX);
    std::string rest, error;
    // The day of the start, and the next one if the start was its last line.
    for (std::size_t day = newest;
         day < days.size() && (day == newest || watch.before_first_reading()); ++day) {
      ReadLines(
          days[day].file, [&](std::string_view line, std::uint64_t) { watch.Add(line); }, &rest,
          &error);
    }
    if (watch.started()) {
      *factor = watch.factor();
      *said = watch.factor_said();
      return true;
    }
  }
  return false;
}

// "10 readings, 398.33 to 401.67 lx, mean 400.00 lx, measured with factor 1".
std::string Described(const Spread& s, double factor, bool said) {
  return fmt::format("{} readings, {:.2f} to {:.2f} lx, mean {:.2f} lx, measured with factor {}{}",
                     s.readings, s.min, s.max, s.mean, FactorText(factor),
                     said ? "" : " (no calibration set)");
}

int Run(Options o) {
  std::string error;
  // A sensor of several: its own logs, archive and setting.
  const std::string key = o.sensor.empty() ? "calibration" : "calibration." + o.sensor;
  if (!o.sensor.empty()) {
    const std::string logs = SensorDir(o.logs, o.logs, o.sensor, &error);
    if (logs.empty()) return Fail(error);
    o.archive = SensorDir(o.archive, o.logs, o.sensor, &error);
    o.logs = logs;
  }
  const std::string log_file = FindLogFile(o.logs, &error);
  if (log_file.empty()) return Fail(error);
  const std::int64_t now = LogClockNowMs();
  RunWatch before(now - kWindowMs, now + SummaryBuilder::kDefaultGapMs);
  LogPlace place;
  if (!ReadLog(log_file, &place, &before, &error)) return Fail(error);
  double factor = before.factor();
  bool said = before.factor_said();
  if (!before.started() && !FactorFromArchive(o.archive, &factor, &said)) {
    return Fail(
        "neither the logs nor the archive hold the tool's start, which says the factor it "
        "measures with: restart it (" +
        o.restart + ") and calibrate again in 10 s");
  }
  const Verdict verdict = Judge(before.window(), factor, o.lux, now);
  if (!verdict.ok) return Fail(verdict.why + ".");
  const std::string text = FactorText(verdict.factor);
  std::printf("Before: %s.\n", Described(verdict.before, factor, said).c_str());
  std::printf("The meter reads %s lx: the factor becomes %s x %s / %.2f = %s.\n",
              FactorText(o.lux).c_str(), FactorText(factor).c_str(), FactorText(o.lux).c_str(),
              verdict.before.mean, text.c_str());
  if (o.dry_run) {
    std::printf("Would write %s = %s into %s and restart the tool (%s).\n", key.c_str(),
                text.c_str(), o.config.c_str(), o.restart.c_str());
    return 0;
  }

  // The file as the tool will read it: every other line kept, and checked
  // by the tool's own rules before it replaces the old one.
  std::string old_text;
  ToolSettings settings;
  if (!ReadSettingsText(o.config, &old_text, &error)) return Fail(error);
  const std::string new_text = WithCalibration(old_text, text, key);
  if (!ParseToolSettings(new_text, o.config, &settings, &error)) {
    return Fail(error + ": the tool would not take the file; mend it first");
  }
  if (!WriteSettingsFile(o.config, new_text, &error)) {
    return Fail(error + (geteuid() != 0 ? " (run it as root: sudo light_calibrate)" : ""));
  }
  std::printf("Wrote %s = %s into %s.\n", key.c_str(), text.c_str(), o.config.c_str());

  const std::int64_t restarted = LogClockNowMs();
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", o.restart.c_str(), nullptr};
  int status = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail("'" + o.restart + "' failed: the new factor is in " + o.config +
                " and takes effect when the tool starts again");
  }
  std::printf("Restarted the tool (%s).\n", o.restart.c_str());

  // The new run: its start after the restart, its factor, its readings.
  const auto deadline = std::chrono::steady_clock::now() + kComeBack;
  RunWatch after(restarted, INT64_MAX);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!ReadLog(log_file, &place, &after, &error)) return Fail(error);
    if (!after.started() || after.start_ms() < restarted - 1000 ||
        after.window().size() < kReadingsAfter) {
      continue;
    }
    if (!after.factor_said() || FactorText(after.factor()) != text) {
      return Fail("the tool came back measuring with factor " + FactorText(after.factor()) +
                  ", not " + text + ": does it read another settings file (LIGHT_TEST_CONFIG)?");
    }
    std::printf("After: %s.\n", Described(SpreadOf(after.window()), after.factor(), true).c_str());
    return 0;
  }
  return Fail("the tool did not come back measuring within 30 s: see journalctl -u light-test");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) return Fail(error, kExitUsage);
  return Run(options);
}
