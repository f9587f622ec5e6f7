#include "chart/chart.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace {

// The top of the sensor's standard range, 65535 / 1.2.
constexpr double kStandardTopLux = 54612.5;
// On a log axis 0.00 is drawn here: under the dark range's 0.11 lx a count,
// which stays apart from it.
constexpr double kLogFloorLux = 0.01;

constexpr std::size_t kMarkedRestarts = 500;
constexpr std::size_t kMarkedFailures = 500;
constexpr const char* kFailureFill = "fc rgb '#d62728' fs transparent solid 0.25 noborder";

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Tics for a span of days or more: at midnights a few days apart, or at the
// first of every month or few, labelled with the date alone; "" leaves the
// tics of a shorter span to gnuplot. Times are the log's wall clock, taken
// as seconds since 1970 in UTC.
std::string DateTics(std::int64_t first_ms, std::int64_t last_ms) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t first = first_ms / 1000, last = last_ms / 1000;
  const std::int64_t days = (last - first) / kDay;
  if (days < 3) return "";
  if (days <= 62) {
    const std::int64_t step = (days + 9) / 10;  // at most about ten labels
    return fmt::format("set xtics {}, {}\nset format x \"%m-%d\"\n",
                       (first + kDay - 1) / kDay * kDay, step * kDay);
  }
  const time_t from = static_cast<time_t>(first), to = static_cast<time_t>(last);
  std::tm a{}, b{};
  gmtime_r(&from, &a);
  gmtime_r(&to, &b);
  const int months = (b.tm_year - a.tm_year) * 12 + b.tm_mon - a.tm_mon;
  const int step = months / 13 + 1;  // at most about thirteen labels
  std::string tics = "set format x \"%Y-%m-%d\"\nset xtics (";
  std::tm month{};
  month.tm_year = a.tm_year;
  month.tm_mday = 1;
  // The month the span starts in has its tic only if the span starts on its first.
  const int start = a.tm_mon + (a.tm_mday == 1 && a.tm_hour == 0 && a.tm_min == 0 ? 0 : 1);
  for (int m = start; m <= a.tm_mon + months; m += step) {
    month.tm_mon = m;  // timegm carries months past December into the years
    std::tm copy = month;
    fmt::format_to(std::back_inserter(tics), "{}{}", m == start ? "" : ", ",
                   static_cast<std::int64_t>(timegm(&copy)));
  }
  return tics + ")\n";
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

int Gnuplot(const std::string& script_path) {
  const char* argv[] = {"gnuplot", script_path.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "gnuplot", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

ChartLineBuilder::ChartLineBuilder(std::int64_t first_ms, std::int64_t last_ms, int columns,
                                   bool thin, bool log_scale, std::int64_t gap_ms)
    : first_ms_(first_ms),
      span_ms_(last_ms - first_ms + 1),
      columns_(columns),
      thin_(thin),
      log_scale_(log_scale),
      gap_ms_(gap_ms) {}

void ChartLineBuilder::Add(const Reading& r) {
  // A failed reading, a gap or a step back ends a piece.
  if (had_ && in_piece_) {
    const std::int64_t step = r.time_ms - previous_ms_;
    if (step > gap_ms_ || step < 0 || r.failed) {
      Flush();
      in_piece_ = false;
    }
  }
  had_ = true;
  previous_ms_ = r.time_ms;
  if (r.failed) return;
  if (!in_piece_) line_.emplace_back();
  in_piece_ = true;
  const std::int64_t slice =
      thin_ ? (r.time_ms - first_ms_) * columns_ / span_ms_ : r.time_ms - first_ms_;
  if (open_ && slice != slice_) Flush();
  if (!open_) {
    open_ = true;
    slice_ = slice;
    low_ = high_ = r;
    low_first_ = true;
    return;
  }
  // The extremes of the slice, in the order logged.
  if (r.lux < low_.lux) {
    low_ = r;
    low_first_ = false;
  }
  if (r.lux > high_.lux) {
    high_ = r;
    low_first_ = true;
  }
}

void ChartLineBuilder::Flush() {
  if (!open_) return;
  open_ = false;
  const auto put = [&](const Reading& r) {
    line_.back().push_back({r.time_ms, log_scale_ && r.lux < kLogFloorLux ? kLogFloorLux : r.lux});
  };
  put(low_first_ ? low_ : high_);
  if (low_.lux != high_.lux) put(low_first_ ? high_ : low_);
}

std::vector<std::vector<Reading>> ChartLineBuilder::Finish() {
  Flush();
  return std::move(line_);
}

std::vector<std::vector<Reading>> ChartLine(const std::vector<Reading>& readings, bool log_scale,
                                            std::int64_t gap_ms, int columns) {
  std::int64_t first = INT64_MAX, last = INT64_MIN;
  std::size_t measured = 0;
  for (const Reading& r : readings) {
    if (r.failed) continue;
    first = std::min(first, r.time_ms);
    last = std::max(last, r.time_ms);
    ++measured;
  }
  if (measured == 0) return {};  // nothing measured: no range to slice
  ChartLineBuilder builder(first, last, columns, measured > 4 * static_cast<std::size_t>(columns),
                           log_scale, gap_ms);
  for (const Reading& r : readings) builder.Add(r);
  return builder.Finish();
}

std::string ChartData(const std::vector<std::vector<Reading>>& line) {
  std::string data;
  for (std::size_t piece = 0; piece < line.size(); ++piece) {
    if (piece > 0) data += "\n";
    for (const Reading& r : line[piece]) {
      fmt::format_to(std::back_inserter(data), "{:.3f} {:.2f}\n", r.time_ms / 1000.0, r.lux);
    }
  }
  return data;
}

BandSlices::BandSlices(std::int64_t from_ms, std::int64_t to_ms, int columns)
    : from_ms_(from_ms), span_ms_(to_ms - from_ms + 1), slices_(columns), filled_(columns) {}

void BandSlices::Add(std::int64_t time_ms, const MinuteBin& m) {
  const std::int64_t at =
      (time_ms - from_ms_) * static_cast<std::int64_t>(slices_.size()) / span_ms_;
  const std::size_t i =
      static_cast<std::size_t>(std::clamp<std::int64_t>(at, 0, slices_.size() - 1));
  BandColumn& c = slices_[i];
  c.min = filled_[i] ? std::min(c.min, m.min) : m.min;
  c.max = filled_[i] ? std::max(c.max, m.max) : m.max;
  c.saturated = (filled_[i] && c.saturated) || m.saturated > 0;
  filled_[i] = true;
}

std::vector<BandColumn> BandSlices::Columns(bool log_scale) const {
  std::vector<BandColumn> band;
  const std::int64_t columns = static_cast<std::int64_t>(slices_.size());
  for (std::size_t i = 0; i < slices_.size(); ++i) {
    BandColumn c = slices_[i];
    c.time_ms = from_ms_ + (2 * static_cast<std::int64_t>(i) + 1) * span_ms_ / (2 * columns);
    if (!filled_[i]) c.min = c.max = -1;  // a break
    if (log_scale && filled_[i]) {
      c.min = std::max(c.min, kLogFloorLux);
      c.max = std::max(c.max, kLogFloorLux);
    }
    band.push_back(c);
  }
  return band;
}

std::vector<BandColumn> ChartBand(const std::vector<MinuteBin>& minutes, bool log_scale,
                                  int columns) {
  if (minutes.empty()) return {};
  std::int64_t first = INT64_MAX, last = INT64_MIN;
  for (const MinuteBin& m : minutes) {
    first = std::min(first, m.minute);
    last = std::max(last, m.minute);
  }
  BandSlices slices(first * 60000, (last + 1) * 60000 - 1, columns);
  for (const MinuteBin& m : minutes) slices.Add(m.minute * 60000, m);
  return slices.Columns(log_scale);
}

std::string BandData(const std::vector<BandColumn>& band) {
  std::string data;
  bool broken = true;
  for (const BandColumn& c : band) {
    if (c.max < 0) {
      if (!broken) data += "\n";
      broken = true;
      continue;
    }
    fmt::format_to(std::back_inserter(data), "{:.3f} {:.2f} {:.2f}\n", c.time_ms / 1000.0, c.min,
                   c.max);
    broken = false;
  }
  return data;
}

std::string ChartScript(const ChartOptions& o, const Summary& s, const std::string& data_path,
                        const std::vector<BandColumn>* band) {
  std::string script;
  const auto put = std::back_inserter(script);
  fmt::format_to(put, "set terminal pngcairo size {},{} font ',10'\n", o.width, o.height);
  script += "set output " + Quoted(o.output) + "\n";
  script += "set xdata time\nset timefmt '%s'\nset format x \"%m-%d\\n%H:%M\"\n";
  script += "set ylabel 'illuminance (lux)'\nset grid\nset key top right opaque box\n";
  script += "set title 'Illuminance'\n";
  if (o.log_scale) {
    script += "set logscale y\nset ylabel 'illuminance (lux, log; 0.00 at 0.01)'\n";
    // Light past the sensor's standard range: the axis ends at 200,000 lx,
    // above the widest range's top, not a decade higher (unless a
    // calibration factor took the light above it).
    if (s.max > kStandardTopLux && s.max < 200000) script += "set yrange [*:200000]\n";
  } else {
    // Headroom, so that light as bright as the top of the axis is not drawn
    // on the border.
    script +=
        s.max > 0 ? "set yrange [0:*]\nset offsets 0, 0, graph 0.05, 0\n" : "set yrange [0:1]\n";
  }
  // A band spans exactly its days, not to the next round date.
  if (band != nullptr) script += "set autoscale xfix\n";
  if (s.measured() > 1) script += DateTics(s.first.time_ms, s.last.time_ms);
  // One reading, or none measured, gives gnuplot no range of its own.
  if (s.measured() <= 1 && s.count > 0) {
    fmt::format_to(put, "set xrange [{:.3f}:{:.3f}]\n", s.first.time_ms / 1000.0 - 60,
                   s.last.time_ms / 1000.0 + 60);
  }
  // Failed readings: a band over each run, half a period wide on each side.
  for (std::size_t i = 0; i < s.failed_runs.size() && i < kMarkedFailures; ++i) {
    fmt::format_to(put, "set object rect from {:.3f}, graph 0 to {:.3f}, graph 1 {} behind\n",
                   s.failed_runs[i].from_ms / 1000.0 - 0.5, s.failed_runs[i].to_ms / 1000.0 + 0.5,
                   kFailureFill);
  }
  for (std::size_t i = 0; i < s.restarts.size() && i < kMarkedRestarts; ++i) {
    fmt::format_to(
        put, "set arrow from {:.3f}, graph 0 to {:.3f}, graph 1 nohead lc rgb '#d62728' dt 2\n",
        s.restarts[i] / 1000.0, s.restarts[i] / 1000.0);
  }
  // Readings beyond the sensor's range: a mark on each (on a band, on the
  // top of each slice that has one), over the line.
  if (s.saturated > 0) {
    script += "$saturated << EOD\n";
    const auto mark = [&](std::int64_t time_ms, double lux) {
      fmt::format_to(put, "{:.3f} {:.2f}\n", time_ms / 1000.0, lux);
    };
    for (const Reading& r : s.readings) {
      if (r.saturated && band == nullptr) mark(r.time_ms, r.lux);
    }
    for (std::size_t i = 0; band != nullptr && i < band->size(); ++i) {
      if ((*band)[i].saturated) mark((*band)[i].time_ms, (*band)[i].max);
    }
    script += "EOD\n";
  }
  std::string series = "NaN with lines lw 1 lc rgb '#1f77b4' title 'illuminance'";
  if (s.measured() > 0 && band != nullptr) {
    series = Quoted(data_path) +
             " using 1:2:3 with filledcurves lc rgb '#1f77b4' fs solid 0.6 noborder "
             "title 'illuminance (lowest to highest)'";
  } else if (s.measured() > 0) {
    series = Quoted(data_path) + " using 1:2 with lines lw 1 lc rgb '#1f77b4' title 'illuminance'";
  }
  script += "plot " + series + ", NaN with lines lc rgb '#d62728' dt 2 title 'restart'";
  if (!s.failed_runs.empty()) {
    script += std::string(", NaN with boxes ") + kFailureFill + " title 'failed readings'";
  }
  if (s.saturated > 0) {
    script +=
        ", $saturated using 1:2 with points pt 9 ps 0.8 lc rgb '#ff7f0e' "
        "title 'beyond the range (at least)'";
  }
  script += "\n";
  return script;
}

bool DrawChart(const ChartOptions& options, const Summary& summary,
               const std::vector<MinuteBin>* minutes, std::string* error) {
  char scratch[] = "/tmp/light_chart.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    *error = std::string("temporary directory: ") + std::strerror(errno);
    return false;
  }
  const std::string data = std::string(scratch) + "/series";
  const std::string script = std::string(scratch) + "/chart.gp";
  std::vector<BandColumn> band;
  if (minutes != nullptr) band = ChartBand(*minutes, options.log_scale, options.width);
  const std::string series = minutes != nullptr
                                 ? BandData(band)
                                 : ChartData(ChartLine(summary.readings, options.log_scale,
                                                       options.gap_ms, options.width));
  const bool drawn = WriteText(data, series) &&
                     WriteText(script, ChartScript(options, summary, data,
                                                   minutes != nullptr ? &band : nullptr)) &&
                     Gnuplot(script) == 0;
  std::filesystem::remove_all(scratch);
  if (!drawn) *error = "gnuplot could not draw " + options.output;
  return drawn;
}
