#ifndef LIGHT_TEST_SRC_LIGHT_LOG_HISTORY_H_
#define LIGHT_TEST_SRC_LIGHT_LOG_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "light_log/archive.h"
#include "light_log/files.h"
#include "light_log/summary.h"

// Everything the board kept of its readings, read as one: an archive's
// days in date order, then other files of lines, then the tool's logs, each
// reading once where the archive and the logs both hold it. What light_chart
// and light_web read.

// What paths name: archive days, the archives they belong to, and log
// files (each read with its rotated siblings) or other gzip files of lines.
struct Sources {
  std::vector<ArchiveDay> days;
  std::vector<std::string> archives;
  std::vector<std::string> logs;
  std::vector<std::string> others;
};

// False, with `error` set, for a path that names none of them.
bool ResolveSources(const std::vector<std::string>& paths, Sources* sources, std::string* error);

// One line of the CSV of readings, as logged: "time,lux,status" with the
// status "ok", "saturated" or "failed" (whose lux is empty).
constexpr const char* kCsvHeader = "time,lux,status\n";
void AppendCsvRow(std::string* out, const Reading& reading);

// Reads the sources into a SummaryBuilder, whose window it reads only, a
// piece at a time: a day's digest, or a block of lines.
class HistoryReader {
 public:
  struct Options {
    std::int64_t from_ms = INT64_MIN;
    std::int64_t to_ms = INT64_MAX;
    // Every line is read, for each reading or for gaps of another length: no
    // digest stands for its day.
    bool lines = false;
    // The light of each minute of a day read from its digest (a day read
    // from its lines gives its readings instead).
    std::function<void(const MinuteBin&)> minute;
  };

  HistoryReader(const Sources& sources, SummaryBuilder* builder, Options options);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Reads the next piece; false once everything is read, or when a file
  // could not be read (`error()` then says which and why).
  bool Next();
  const std::string& error() const { return error_; }

  // What was read, for the summary: the days of the archive in the window,
  // how many of them from their digests, and the other files.
  std::size_t days() const { return dates_.size(); }
  std::size_t from_digests() const { return from_digests_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  bool NextDay();
  bool NextLines();
  bool NextLog();

  const Sources& sources_;
  SummaryBuilder* builder_;
  Options options_;
  std::set<std::string> dates_;
  std::size_t day_ = 0, other_ = 0, log_ = 0;
  std::size_t before_ = SIZE_MAX;    // the last day before the window, if any
  std::unique_ptr<LineFile> lines_;  // the day or other file being read
  std::unique_ptr<LogFiles> logs_;   // the log files being read
  LogFiles::Cursor cursor_;
  std::size_t cut_ = 0;
  // The place in the logs up to which the archive holds their lines.
  bool archived_ = false;
  std::size_t archived_file_ = 0;
  std::uint64_t archived_end_ = 0;
  std::size_t from_digests_ = 0;
  std::vector<std::string> files_;
  std::string error_;
};

// The finished summary of what was kept from `from_ms` to `to_ms`, days
// whole in the window from their digests. False, with `error` set, when the
// sources cannot be read.
bool SummarizeWindow(const Sources& sources, std::int64_t from_ms, std::int64_t to_ms,
                     Summary* summary, std::string* error);

// The light for plants of what was kept from `from_ms` to `to_ms`, every
// reading counted by its run's light source, or by `lux_per_umol` when it
// is more than 0. False, with `error` set, when the sources cannot be read.
bool PlantLightOfWindow(const Sources& sources, std::int64_t from_ms, std::int64_t to_ms,
                        double lux_per_umol, PlantLight* light, std::string* error);

// A day length as "H:MM", to the nearest minute.
std::string FormatDayLength(std::int64_t ms);

// The light for plants of the last 24 hours up to `now_ms` and of the date
// before `now_ms`'s, as JSON (its shape is in light_chart(1)):
//   {"last_24h": {"from": ..., "to": ..., "dli": 12.34, "lower_bound": false,
//                 "day_length": "14:05", "day_length_hours": 14.08, "missing_s": 0},
//    "yesterday": {"date": ..., ...}}
bool PlantsJson(const Sources& sources, std::int64_t now_ms, double lux_per_umol, std::string* json,
                std::string* error);

#endif  // LIGHT_TEST_SRC_LIGHT_LOG_HISTORY_H_
