#ifndef LIGHT_TEST_TOOLS_LIGHT_CHART_REPORT_H_
#define LIGHT_TEST_TOOLS_LIGHT_CHART_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "light_log/summary.h"

// What light_chart prints and writes besides the chart.

// What was read: the archives (their days, and how many of them from their
// digests), and the files, oldest first.
void PrintSources(std::FILE* out, const std::vector<std::string>& archives, std::size_t days,
                  std::size_t from_digests, const std::vector<std::string>& files);

// The summary: first and last reading, figures, gaps, clock steps,
// restarts, failed readings, runs of 0.00, error and skipped lines.
void PrintSummary(std::FILE* out, const Summary& summary, std::int64_t gap_ms);

// One row per local date: date, measured and failed readings, min, max,
// mean, lux-hours, the daily light integral ("≥" before a lower bound) and
// the day length; a day without a measured reading has "-" for min, max and
// mean. With `lux_per_umol` > 0, every reading's photons counted by it.
void PrintDaily(std::FILE* out, const std::vector<DayRow>& days, double lux_per_umol);

// The line above the table that says what its DLI and day length are
// counted by: `settings`, as the logs say, or `override` given by name.
std::string PlantHeader(const std::set<PlantSetting>& settings, const std::string& override_name,
                        double override_lux_per_umol);

// The readings as CSV, a row at a time: a header, then "time as
// logged,lux,status" in the order logged; a failed reading has an empty lux
// and the status "failed", a measured one "ok" or "saturated". Open and
// Close are false, with `error` set, when the file cannot be written.
class CsvWriter {
 public:
  CsvWriter() = default;
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  bool Open(const std::string& path, std::string* error);
  void Row(const Reading& reading);
  bool Close(std::string* error);

 private:
  std::string path_;
  std::FILE* out_ = nullptr;
  std::string row_;
};

#endif  // LIGHT_TEST_TOOLS_LIGHT_CHART_REPORT_H_
