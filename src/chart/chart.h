#ifndef LIGHT_TEST_SRC_CHART_CHART_H_
#define LIGHT_TEST_SRC_CHART_CHART_H_

#include <cstdint>
#include <string>
#include <vector>

#include "light_log/summary.h"

// The chart of a summary's readings, drawn by gnuplot (pngcairo).

struct ChartOptions {
  std::string output = "light.png";
  bool log_scale = false;
  int width = 1200;
  int height = 600;
  std::int64_t gap_ms = SummaryBuilder::kDefaultGapMs;
};

// Where the line is drawn: pieces of consecutive measured readings, each
// drawn as one line. A piece ends at a failed reading, where no reading came
// for longer than `gap_ms` and where the clock stepped back, so the line
// never bridges a gap, shows a failure as darkness, nor runs back in time.
// A long series is cut to the lowest and highest reading of each of
// `columns` time slices, in their order: the line looks the same, and
// gnuplot's time and memory stay bounded whatever the length of the logs.
// On a log axis 0.00 cannot be drawn and stands at 0.1.
std::vector<std::vector<Reading>> ChartLine(const std::vector<Reading>& readings, bool log_scale,
                                            std::int64_t gap_ms, int columns);

// The same line made as the readings come, in the order logged (failed ones
// included), over the slices of [first_ms, last_ms]; with `thin` false every
// reading is kept. It holds only the line, never the readings.
class ChartLineBuilder {
 public:
  ChartLineBuilder(std::int64_t first_ms, std::int64_t last_ms, int columns, bool thin,
                   bool log_scale, std::int64_t gap_ms);
  void Add(const Reading& reading);
  std::vector<std::vector<Reading>> Finish();

 private:
  void Flush();  // the open slice's extremes onto the line

  std::int64_t first_ms_, span_ms_;
  int columns_;
  bool thin_, log_scale_;
  std::int64_t gap_ms_;
  std::vector<std::vector<Reading>> line_;
  bool had_ = false, in_piece_ = false, open_ = false;
  std::int64_t previous_ms_ = 0, slice_ = 0;
  Reading low_{0, 0.0}, high_{0, 0.0};
  bool low_first_ = true;  // the lowest was logged before the highest
};

// The line as gnuplot's data: "seconds lux" lines, a blank line between
// pieces.
std::string ChartData(const std::vector<std::vector<Reading>>& line);

// A stretch too long for a line (weeks, a year: millions of readings) is
// drawn as a band from the lowest to the highest measured reading of each
// of `columns` slices of time, from the light of each minute: days and
// nights stay apart. A slice without a measured reading breaks the band.
struct BandColumn {
  std::int64_t time_ms;  // the slice's middle
  double min;
  double max;
  bool saturated;  // a reading in it was beyond the range
};
std::vector<BandColumn> ChartBand(const std::vector<MinuteBin>& minutes, bool log_scale,
                                  int columns);

// The band of the window [from_ms, to_ms] in `columns` slices, made from the
// light of minutes (or of single readings) given in any order, each placed
// at `time_ms`. It holds only the slices.
class BandSlices {
 public:
  BandSlices(std::int64_t from_ms, std::int64_t to_ms, int columns);
  void Add(std::int64_t time_ms, const MinuteBin& light);
  std::vector<BandColumn> Columns(bool log_scale) const;

 private:
  std::int64_t from_ms_, span_ms_;
  std::vector<BandColumn> slices_;
  std::vector<bool> filled_;
};
// The band as gnuplot's data: "seconds min max" lines, a blank line at each break.
std::string BandData(const std::vector<BandColumn>& band);

// The gnuplot script that draws `data_path` (the line, or with `band` the
// band) into options.output, with a dashed mark at each restart and a band
// over each run of failed readings.
std::string ChartScript(const ChartOptions& options, const Summary& summary,
                        const std::string& data_path,
                        const std::vector<BandColumn>* band = nullptr);

// Draws the chart of `summary`'s readings, or with `minutes` the band of
// them; false, with `error` set, when it could not.
bool DrawChart(const ChartOptions& options, const Summary& summary,
               const std::vector<MinuteBin>* minutes, std::string* error);

#endif  // LIGHT_TEST_SRC_CHART_CHART_H_
