/*
 * Prints what light_chart reports besides the chart: the sources read, a summary of readings and
 * clock irregularities, a table with one row per day, and the line that says how DLI and
 * photoperiod are counted. It also writes the readings as CSV. The summary's lists go through
 * List, which prints at most kListed entries of each kind and then a count of the rest. Durations
 * go through Duration, which shows the two largest units. CsvWriter must be opened before Row is
 * called, and Close reports any write or close error.
 */
#include "report.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "light_log/history.h"
#include "settings/settings.h"

namespace {

// With 25 gaps, List prints 20 lines and then "... and 5 more".
constexpr std::size_t kListed = 20;  // entries listed per kind in the summary

// Truncates to whole seconds, then shows two units rounded down: 90061000 ms is 90061 s, "1 d 1
// h". Below a minute it uses the milliseconds, so 1500 ms gives "1.5 s". Negative values also land
// in that last branch.
std::string Duration(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  char text[64];
  if (s >= 86400) {
    std::snprintf(text, sizeof(text), "%lld d %lld h", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  } else if (s >= 3600) {
    std::snprintf(text, sizeof(text), "%lld h %lld min", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else if (s >= 60) {
    std::snprintf(text, sizeof(text), "%lld min %lld s", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof(text), "%.1f s", ms / 1000.0);
  }
  return text;
}

template <typename T, typename Print>
void List(std::FILE* out, const std::vector<T>& items, Print print) {
  // `print` writes to its own captured stream, and `out` is used only for the trailer line.
  for (std::size_t i = 0; i < items.size() && i < kListed; ++i) print(items[i]);
  if (items.size() > kListed) std::fprintf(out, "  ... and %zu more\n", items.size() - kListed);
}

}  // namespace

// The days line appears only when some archive day was read.
void PrintSources(std::FILE* out, const std::vector<std::string>& archives, std::size_t days,
                  std::size_t from_digests, const std::vector<std::string>& files) {
  for (const std::string& archive : archives) std::fprintf(out, "Archive: %s\n", archive.c_str());
  if (days > 0) {
    std::fprintf(out, "Days from the archive: %zu (%zu of them from their digests)\n", days,
                 from_digests);
  }
  // The files line is also printed, empty, when neither files nor archive days were read, so an
  // empty run still says where it looked.
  if (!files.empty() || days == 0) {
    std::fprintf(out, "Files (oldest first):");
    for (const std::string& file : files) std::fprintf(out, " %s", file.c_str());
    std::fprintf(out, "\n");
  }
}

void PrintSummary(std::FILE* out, const Summary& s, std::int64_t gap_ms) {
  // With no readings, only the count line is printed here, but every list count below is still
  // printed, as 0 or more.
  if (s.count == 0) {
    std::fprintf(out, "Readings: 0\n");
  } else {
    std::fprintf(out, "First reading: %s\n", FormatLogTime(s.first.time_ms).c_str());
    // A step back in the clock means the last reading logged need not be the latest in time.
    std::fprintf(out, "Last reading:  %s%s\n", FormatLogTime(s.last.time_ms).c_str(),
                 s.clock_back.empty() ? "" : " (the last one logged)");
    std::fprintf(out, "Readings: %zu\n", s.measured());
    // Count can be nonzero while measured() is zero, for example when every reading failed. Min,
    // max and mean are then left out.
    if (s.measured() > 0) {
      std::fprintf(out, "Illuminance: min %.2f, max %.2f, mean %.2f lux\n", s.min, s.max, s.mean);
    } else {
      std::fprintf(out, "Illuminance: no reading was measured\n");
    }
  }
  const auto span = [out](const Span& g) {
    std::fprintf(out, "  %s to %s (%s)\n", FormatLogTime(g.from_ms).c_str(),
                 FormatLogTime(g.to_ms).c_str(), Duration(g.to_ms - g.from_ms).c_str());
  };
  // `gap_ms` only labels the threshold here; the summary already holds the spans it found.
  std::fprintf(out, "Gaps (no reading for more than %s, the tool was down): %zu\n",
               Duration(gap_ms).c_str(), s.gaps.size());
  List(out, s.gaps, span);
  std::fprintf(out,
               "Clock steps ahead (no reading for more than %s but no restart: the clock was "
               "set ahead, or the board was suspended): %zu\n",
               Duration(gap_ms).c_str(), s.clock_ahead.size());
  List(out, s.clock_ahead, span);
  std::fprintf(out,
               "Clock steps back (a reading timed earlier than the one before: NTP, or the end "
               "of daylight saving time): %zu\n",
               s.clock_back.size());
  // A step back has from_ms later than to_ms, so its size is from minus to. For example, from
  // 03:00 to 02:00 gives 3600000 ms, "1 h 0 min".
  List(out, s.clock_back, [out](const Span& b) {
    std::fprintf(out, "  at %s, back by %s to %s\n", FormatLogTime(b.from_ms).c_str(),
                 Duration(b.from_ms - b.to_ms).c_str(), FormatLogTime(b.to_ms).c_str());
  });
  std::fprintf(out, "Restarts (\"Open ... succeeded.\"): %zu\n", s.restarts.size());
  List(out, s.restarts,
       [out](std::int64_t t) { std::fprintf(out, "  %s\n", FormatLogTime(t).c_str()); });
  // Shared by the failed runs and the runs of 0.00.
  const auto run = [out](const Span& r) {
    std::fprintf(out, "  %s to %s (%zu readings)\n", FormatLogTime(r.from_ms).c_str(),
                 FormatLogTime(r.to_ms).c_str(), r.readings);
  };
  std::fprintf(out,
               "Failed readings (the sensor did not answer; logged as 0.00, but neither drawn "
               "nor counted as light): %zu, in %zu runs\n",
               s.failed, s.failed_runs.size());
  List(out, s.failed_runs, run);
  std::fprintf(out,
               "Readings beyond the sensor's range (the light was at least the value logged; "
               "counted as that value): %zu\n",
               s.saturated);
  std::fprintf(out,
               "Runs of 0.00 (darkness; in logs from before the tool reported failed readings, "
               "also failures): %zu\n",
               s.zero_runs.size());
  List(out, s.zero_runs, run);
  std::fprintf(out, "Error lines: %zu\n", s.errors);
  std::fprintf(out, "Lines skipped (not the tool's, or cut short): %zu\n", s.unparsed);
}

namespace {

// `text` right-aligned in `width` characters (a "≥" is one).
std::string Right(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "≥ 1.50" is 8 bytes but 6
  // characters, so at width 8 it gets 2 spaces. Text wider than `width` is neither padded nor cut.
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return std::string(chars < width ? width - chars : 0, ' ') + text;
}

std::string Lamp(double lux_per_umol) {
  const std::string name = LightSourceName(lux_per_umol);
  // The name in parentheses is added only when LightSourceName knows the factor.
  return fmt::format("{} lx per umol/m2/s{}", lux_per_umol, name.empty() ? "" : " (" + name + ")");
}

}  // namespace

void PrintDaily(std::FILE* out, const std::vector<DayRow>& days, double lux_per_umol) {
  std::fprintf(out, "%-10s %9s %7s %9s %10s %10s %10s %12s %8s %11s\n", "date", "readings",
               "failed", "saturated", "min", "max", "mean", "lux-hours", "DLI", "photoperiod");
  for (const DayRow& d : days) {
    // Each day is counted on its own over a full kDayMs span. The flags `lower_bound` and
    // `partial` put the "≥" before DLI and day length.
    const PlantLight plant = PlantLightOf({d}, kDayMs, lux_per_umol);
    const std::string dli =
        Right(fmt::format("{}{:.2f}", plant.lower_bound ? "≥ " : "", plant.dli), 8);
    const std::string day_length =
        Right((plant.partial ? "≥ " : "") + FormatDayLength(plant.lit_ms), 11);
    // A day without a measured reading still prints its lux-hours, DLI and day length; only min,
    // max and mean become "-".
    if (d.readings == 0) {
      std::fprintf(out, "%-10s %9zu %7zu %9zu %10s %10s %10s %12.2f %s %s\n", d.date.c_str(),
                   d.readings, d.failed, d.saturated, "-", "-", "-", d.lux_hours, dli.c_str(),
                   day_length.c_str());
    } else {
      std::fprintf(out, "%-10s %9zu %7zu %9zu %10.2f %10.2f %10.2f %12.2f %s %s\n", d.date.c_str(),
                   d.readings, d.failed, d.saturated, d.min, d.max, d.mean, d.lux_hours,
                   dli.c_str(), day_length.c_str());
    }
  }
}

std::string PlantHeader(const std::set<PlantSetting>& settings, const std::string& override_name,
                        double override_lux_per_umol) {
  std::string lamps, thresholds;
  std::set<double> seen_lamps, seen_thresholds;
  // The sets keep each factor and threshold once, in the sets' order, so runs that share a setting
  // add nothing.
  for (const PlantSetting& p : settings) {
    if (seen_lamps.insert(p.lux_per_umol).second) {
      lamps += (lamps.empty() ? "" : ", ") + Lamp(p.lux_per_umol);
    }
    if (seen_thresholds.insert(p.day_lux).second) {
      thresholds += fmt::format("{}{} lx", thresholds.empty() ? "" : ", ", p.day_lux);
    }
  }
  // An override above zero replaces whatever the logs gave for the lamp, but the thresholds still
  // come from the logs.
  if (override_lux_per_umol > 0) {
    lamps = fmt::format("{} lx per umol/m2/s (--light-source {})", override_lux_per_umol,
                        override_name);
  } else if (seen_lamps.size() > 1) {
    lamps = "each run's own, as the logs say: " + lamps;
  } else if (!lamps.empty()) {
    // With a single lamp factor, comparing it to a default PlantSetting's tells the two wordings
    // apart.
    lamps += settings.begin()->lux_per_umol == PlantSetting().lux_per_umol
                 ? ", as the logs say (light_source unset: sunlight)"
                 : ", as the logs say (light_source)";
  } else {
    // No settings at all: the default lamp, without the "as the logs say" wording.
    lamps = Lamp(PlantSetting().lux_per_umol);
  }
  if (thresholds.empty()) thresholds = fmt::format("{} lx", PlantSetting().day_lux);
  return "Light for plants: DLI in mol/m2/d, photons counted at " + lamps +
         "; photoperiod: the hours with light at or above " + thresholds +
         (seen_thresholds.size() > 1 ? " (each run's own)" : "") +
         ". \"≥\": a lower bound, more than 15 min of the day without a measured reading, or "
         "(DLI) light beyond the sensor's range.";
}

CsvWriter::~CsvWriter() {
  // Close sets out_ to null, so a file already closed there is not closed again.
  if (out_ != nullptr) std::fclose(out_);
}

bool CsvWriter::Open(const std::string& path, std::string* error) {
  path_ = path;
  // Mode "w" truncates an existing file. On failure out_ stays null, and Row must not be called.
  out_ = std::fopen(path.c_str(), "w");
  if (out_ == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::fputs(kCsvHeader, out_);
  return true;
}

void CsvWriter::Row(const Reading& r) {
  row_.clear();
  // row_ is reused, so its capacity carries over from row to row.
  AppendCsvRow(&row_, r);
  std::fputs(row_.c_str(), out_);
}

bool CsvWriter::Close(std::string* error) {
  // Closing twice, or closing a writer never opened, is not an error.
  if (out_ == nullptr) return true;
  // ferror catches a failed earlier fputs, and fclose catches a failed final flush. The message
  // takes errno from whichever call set it last.
  const bool written = std::ferror(out_) == 0;
  const bool closed = std::fclose(out_) == 0;
  out_ = nullptr;
  if (!written || !closed) {
    *error = path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
