#ifndef LIGHT_TEST_TOOLS_LIGHT_CALIBRATE_CALIBRATION_H_
#define LIGHT_TEST_TOOLS_LIGHT_CALIBRATE_CALIBRATION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "light_log/summary.h"

// A calibration against a lux meter: what the tool's log says of the run that
// measures now (its readings of the last seconds, and the factor they are
// made with), whether those readings will do, and the settings file with the
// new factor.

// The readings a calibration judges: those of the last 10 s.
constexpr std::int64_t kWindowMs = 10000;

// The run that measures now, from the log's lines given oldest first: the
// last start of the tool, the factor it said (1 where it said none), and its
// readings timed from `from_ms` to `to_ms`.
class RunWatch {
 public:
  RunWatch(std::int64_t from_ms, std::int64_t to_ms);
  void Add(std::string_view line);

  bool started() const { return started_; }
  std::int64_t start_ms() const { return start_ms_; }
  double factor() const { return factor_; }
  bool factor_said() const { return said_; }
  // Whether the start's factor line is still to come: a start seen, and no
  // reading after it yet.
  bool before_first_reading() const { return started_ && !read_; }
  const std::vector<Reading>& window() const { return window_; }

 private:
  SummaryBuilder builder_;
  bool started_ = false, said_ = false, read_ = false;
  std::int64_t start_ms_ = 0;
  double factor_ = 1.0;
  std::vector<Reading> window_;
};

// The readings' number, lowest, highest and mean lux.
struct Spread {
  std::size_t readings = 0;
  double min = 0, max = 0, mean = 0;
};
Spread SpreadOf(const std::vector<Reading>& readings);

// Whether the window's readings, measured with `factor`, will do against a
// meter reading `meter_lux` at `now_ms`, and the new factor if they do.
struct Verdict {
  bool ok = false;
  std::string why;  // the refusal, one sentence
  Spread before;
  double factor = 0;  // the new one, as written
};
Verdict Judge(const std::vector<Reading>& window, double factor, double meter_lux,
              std::int64_t now_ms);

// A factor as the settings file gets it: up to four decimals, no trailing
// zeros ("1.25", "0.8123", "2").
std::string FactorText(double factor);

// The settings file's text with "calibration = FACTOR" (or another key, a
// sensor's "calibration.NAME"): the line that sets it replaced, or one added
// at the end; every other line as it was.
std::string WithCalibration(const std::string& text, const std::string& factor,
                            const std::string& key = "calibration");

#endif  // LIGHT_TEST_TOOLS_LIGHT_CALIBRATE_CALIBRATION_H_
