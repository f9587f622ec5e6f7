// Turns light_test's logs and light_archive's archive into a PNG chart of
// illuminance over time, a summary on standard output and, if asked, a table
// by day and a CSV file. The rotated files are read with the live one,
// oldest first; an archive's days in date order before the logs.

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "chart/chart.h"
#include "light_log/files.h"
#include "light_log/history.h"
#include "light_log/line.h"
#include "report.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: light_chart [options] [PATH...]\n"
    "  PATH: a log file or the directory of one, an archive (light_archive) or a\n"
    "  day file of one (.log.gz); several are read together, each reading once.\n"
    "  None: the board's archive and logs (/var/lib/light-test/archive,\n"
    "  /opt/light-test/bin/logs).\n"
    "  -o, --output FILE   draw the chart into FILE (default light.png; the chart is\n"
    "                      drawn unless only --daily or --csv is asked for)\n"
    "  -l, --log-scale     logarithmic illuminance axis\n"
    "  -f, --from TIME     only readings from TIME (\"YYYY-MM-DD HH:MM:SS\")\n"
    "  -t, --to TIME       only readings up to TIME\n"
    "  -s, --size WxH      the chart's size in pixels (default 1200x600)\n"
    "  -g, --gap SECONDS   no reading for longer is a gap (default 5)\n"
    "  -d, --daily         a table by local date: readings, failed readings, readings\n"
    "                      beyond the sensor's range, min, max, mean, lux-hours, and\n"
    "                      for plants the daily light integral (DLI, mol/m2/d) and the\n"
    "                      day length (photoperiod)\n"
    "  -L, --light-source NAME|NUMBER\n"
    "                      count the DLI as under this light (sunlight, incandescent,\n"
    "                      fluorescent, high-pressure-sodium, metal-halide, or lux per\n"
    "                      umol/m2/s), not as each run's settings say\n"
    "  -D, --dli           the DLI and day length of the last 24 hours and of\n"
    "                      yesterday, as JSON, and nothing else\n"
    "  -c, --csv FILE      write the readings to FILE as CSV (time,lux,status)\n"
    "  -S, --sensor NAME   the sensor NAME's logs and archive, on a board with\n"
    "                      several (default: the first sensor's)\n"
    "      --sensors       list the sensors the logs or archive hold, and nothing else\n"
    "  -h, --help          this help\n";

// Read when no path is given: the archive is added first, then the logs.
constexpr const char* kBoardArchive = "/var/lib/light-test/archive";
constexpr const char* kBoardLogs = "/opt/light-test/bin/logs";
// Readings kept for a chart's line; a longer stretch is drawn as a band.
constexpr std::size_t kLineReadings = 500000;

struct Options {
  std::vector<std::string> inputs;
  ChartOptions chart;
  // Set by -o, or left to the end of parsing to decide, where it defaults on when nothing else is
  // asked for.
  bool chart_asked = false;
  // The extreme values mean no bound at that end.
  std::int64_t from_ms = INT64_MIN;
  std::int64_t to_ms = INT64_MAX;
  bool daily = false;
  bool dli = false;
  LightSource light_source;
  // When unset, 0 is passed on as lux per umol, so the DLI follows each run's settings, as the
  // help says.
  bool light_source_set = false;
  std::string csv;
  std::string sensor;
  bool list_sensors = false;
  bool help = false;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "light_chart: %s\n", message.c_str());
  return 1;
}

// The option as the user wrote it, for messages.
std::string Named(const option* options, int short_name) {
  for (const option* o = options; o->name != nullptr; ++o) {
    if (o->val == short_name) return std::string("--") + o->name;
  }
  return std::string("-") + static_cast<char>(short_name);
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  static const option kOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"log-scale", no_argument, nullptr, 'l'},
      {"from", required_argument, nullptr, 'f'},
      {"to", required_argument, nullptr, 't'},
      {"size", required_argument, nullptr, 's'},
      {"gap", required_argument, nullptr, 'g'},
      {"daily", no_argument, nullptr, 'd'},
      {"csv", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {"light-source", required_argument, nullptr, 'L'},
      {"dli", no_argument, nullptr, 'D'},
      {"sensor", required_argument, nullptr, 'S'},
      {"sensors", no_argument, nullptr, 'N'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // errors are said in one line of our own
  // The leading ':' makes a missing value return ':' rather than '?'. 'N' is not in this string,
  // so only --sensors selects it.
  for (int c; (c = getopt_long(argc, argv, ":o:lf:t:s:g:dc:hL:DS:", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        o->chart.output = optarg;
        o->chart_asked = true;
        break;
      case 'l':
        o->chart.log_scale = true;
        break;
      case 'f':
      case 't':
        if (!ParseLogTime(optarg, c == 'f' ? &o->from_ms : &o->to_ms)) {
          *error = Named(kOptions, c) + " takes a time as YYYY-MM-DD HH:MM:SS";
          return false;
        }
        break;
      case 's': {
        char rest = 0;
        // The trailing %c catches extra text: "800x600px" makes three conversions and is refused,
        // and only exactly two pass.
        if (std::sscanf(optarg, "%dx%d%c", &o->chart.width, &o->chart.height, &rest) != 2 ||
            o->chart.width < 200 || o->chart.height < 150 || o->chart.width > 10000 ||
            o->chart.height > 10000) {
          *error = "--size takes WIDTHxHEIGHT, from 200x150 to 10000x10000";
          return false;
        }
        break;
      }
      case 'g': {
        char* end = nullptr;
        const double seconds = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(seconds > 0) || seconds > 1e6) {
          *error = "--gap takes a number of seconds, up to 1000000";
          return false;
        }
        // Seconds become milliseconds, truncated: 2.5 gives 2500.
        o->chart.gap_ms = static_cast<std::int64_t>(seconds * 1000);
        break;
      }
      case 'd':
        o->daily = true;
        break;
      case 'c':
        o->csv = optarg;
        break;
      case 'L':
        if (!ParseLightSource(optarg, &o->light_source)) {
          *error = std::string("--light-source takes ") + kLightSourceMustBe;
          return false;
        }
        o->light_source_set = true;
        break;
      case 'D':
        o->dli = true;
        break;
      case 'S':
        o->sensor = optarg;
        break;
      case 'N':
        o->list_sensors = true;
        break;
      case 'h':
        o->help = true;
        // Returns at once, leaving the rest of the arguments unparsed; main prints the usage.
        return true;
      case ':':
        *error = Named(kOptions, optopt) + " needs a value";
        return false;
      default:
        *error = std::string("unknown option ") + argv[optind - 1] + " (see --help)";
        return false;
    }
  }
  o->inputs.assign(argv + optind, argv + argc);
  // Without -o, a table or CSV alone does not also draw light.png.
  o->chart_asked = o->chart_asked || (!o->daily && o->csv.empty() && !o->dli);
  return true;
}

// The light of each minute, for a band, in the order it comes.
void AddMinute(std::vector<MinuteBin>* minutes, const Reading& r) {
  // Failed readings add no light. A reading in the last bin's minute merges into it. Any other
  // minute starts a new bin, even one seen before, since only the last bin is compared.
  if (r.failed) return;
  const MinuteBin bin = MinuteBinOf(r);
  if (!minutes->empty() && minutes->back().minute == bin.minute) {
    MergeBin(&minutes->back(), bin);
  } else {
    minutes->push_back(bin);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) return Fail(error);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // No path: what the board keeps.
  std::error_code ec;
  if (options.inputs.empty()) {
    if (IsArchive(kBoardArchive)) options.inputs.push_back(kBoardArchive);
    if (fs::is_directory(kBoardLogs, ec)) options.inputs.push_back(kBoardLogs);
    if (options.inputs.empty()) {
      return Fail(std::string("no path given, and neither ") + kBoardArchive + " nor " +
                  kBoardLogs + " is here (see --help)");
    }
  }
  // Listing happens before any sensor is chosen, and only directory inputs are searched.
  if (options.list_sensors) {
    // Each sensor once, by the first directory that holds it.
    std::set<std::string> said;
    for (const std::string& input : options.inputs) {
      if (!fs::is_directory(input, ec)) continue;
      for (const SensorLogDir& sensor : SensorLogDirs(input)) {
        const std::string name = sensor.name.empty() ? "(the first sensor)" : sensor.name;
        // The set drops a name a later directory also holds, so the first directory wins.
        if (!said.insert(name).second) continue;
        std::printf("%s\t%s\n", name.c_str(),
                    (input + (sensor.folder.empty() ? "" : "/" + sensor.folder)).c_str());
      }
    }
    return 0;
  }
  // A sensor's own: its folder in each directory given.
  if (!options.sensor.empty()) {
    for (std::string& input : options.inputs) {
      if (!fs::is_directory(input, ec)) continue;
      // Only directories are narrowed to the sensor's folder; a file given as a path is read as it
      // is.
      input = SensorDir(input, input, options.sensor, &error);
      if (input.empty()) return Fail(error);
    }
  }
  Sources sources;
  if (!ResolveSources(options.inputs, &sources, &error)) return Fail(error);
  // 0 when no --light-source was given.
  const double lux_per_umol = options.light_source_set ? options.light_source.lux_per_umol : 0;
  if (options.dli) {
    // The last 24 hours by the board's clock, for the MQTT companion and scripts.
    std::string json;
    // The JSON comes straight from the sources, before the builder is made, so --from, --to and
    // --gap do not apply to it.
    if (!PlantsJson(sources, LogClockNowMs(), lux_per_umol, &json, &error)) return Fail(error);
    std::fputs(json.c_str(), stdout);
    return 0;
  }

  SummaryBuilder builder(options.from_ms, options.to_ms, options.chart.gap_ms);
  // The readings themselves, and the light of each minute, only for a chart.
  builder.KeepReadings(options.chart_asked ? kLineReadings : 0);
  std::vector<MinuteBin> minutes;
  CsvWriter csv;
  if (!options.csv.empty() && !csv.Open(options.csv, &error)) return Fail(error);
  // Readings that come line by line feed both the minute bins and the CSV rows.
  builder.OnReading([&](const Reading& r) {
    if (options.chart_asked) AddMinute(&minutes, r);
    if (!options.csv.empty()) csv.Row(r);
  });
  HistoryReader::Options read;
  read.from_ms = options.from_ms;
  read.to_ms = options.to_ms;
  // A digest says neither each reading for a CSV, nor gaps of another length.
  read.lines = !options.csv.empty() || options.chart.gap_ms != SummaryBuilder::kDefaultGapMs;
  // Minutes that come from digests go straight into the same vector that AddMinute fills.
  if (options.chart_asked) read.minute = [&](const MinuteBin& bin) { minutes.push_back(bin); };
  HistoryReader reader(sources, &builder, read);
  // Next returns false both at the end and on an error, so the error is checked afterwards.
  while (reader.Next()) {
  }
  if (!reader.error().empty()) return Fail(reader.error());
  // The CSV is closed before any output, so a failed write stops the run without a summary.
  if (!csv.Close(&error)) return Fail(error);
  // Read before Finish, because whether every reading was kept decides between a line and a band.
  const bool line_possible = builder.all_readings_kept();
  Summary summary = builder.Finish();

  PrintSources(stdout, sources.archives, reader.days(), reader.from_digests(), reader.files());
  PrintSummary(stdout, summary, options.chart.gap_ms);
  // The sources and the summary are still printed before an empty result exits with status 1.
  if (summary.count == 0) return Fail("no readings in the logs or the window");

  if (options.daily) {
    std::printf(
        "\nBy day (failed readings are apart and left out of min, mean and lux-hours; "
        "lux-hours: each measured reading's lux times the time to the next one, or 1 s "
        "where that is a gap, a step back or the end; a reading beyond the sensor's range "
        "counts as the range's top, a floor of the light).\n%s\n",
        PlantHeader(summary.plant_settings, options.light_source.name, lux_per_umol).c_str());
    PrintDaily(stdout, DayRows(summary), lux_per_umol);
  }
  if (!options.csv.empty()) std::printf("CSV: %s\n", options.csv.c_str());
  if (options.chart_asked) {
    // A line where every reading is at hand and a column holds less than a
    // minute; else the band of the minutes.
    const bool line = line_possible && summary.last.time_ms - summary.first.time_ms <=
                                           std::int64_t{60000} * options.chart.width;
    // A null minute list asks for the line of the kept readings.
    if (!DrawChart(options.chart, summary, line ? nullptr : &minutes, &error)) return Fail(error);
    std::printf("Chart: %s\n", options.chart.output.c_str());
  }
  return 0;
}
