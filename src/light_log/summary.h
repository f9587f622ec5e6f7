#ifndef LIGHT_TEST_SRC_LIGHT_LOG_SUMMARY_H_
#define LIGHT_TEST_SRC_LIGHT_LOG_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "light_log/line.h"
#include "settings/settings.h"

// What a stretch of the tool's lines says of the light: its readings (failed
// ones and floors beyond the range told apart), its runs, gaps and steps of
// the clock, a row for each date, and the light of each minute. A summary of
// one stretch joins the summary of the stretch logged after it, so that the
// archive keeps one for each day.

struct Reading {
  std::int64_t time_ms;
  double lux;
  // The 0.00 of a reading that failed (the line before it says so): no
  // measurement, never drawn nor counted as light. Logs written before the
  // tool said so have none.
  bool failed = false;
  // Light beyond the sensor's range (the line before it says so): the value
  // is the top of the range, and the light was at least that.
  bool saturated = false;
};

// What a run of the tool counts its light for plants by, from the lines at
// its start (the tool's settings): the lux that a µmol m⁻² s⁻¹ of
// photosynthetic photons stands for, and the light from which a time counts
// toward the day length. A run that says neither has the defaults.
struct PlantSetting {
  double lux_per_umol = LightSource().lux_per_umol;  // sunlight
  double day_lux = kDefaultDayLengthLux;
  bool operator<(const PlantSetting& o) const {
    return lux_per_umol < o.lux_per_umol || (lux_per_umol == o.lux_per_umol && day_lux < o.day_lux);
  }
  bool operator==(const PlantSetting& o) const {
    return lux_per_umol == o.lux_per_umol && day_lux == o.day_lux;
  }
};

// A stretch of time between two readings, or of consecutive readings.
struct Span {
  std::int64_t from_ms;
  std::int64_t to_ms;
  std::size_t readings;
};

// One local date of the log (the date each reading was logged on).
struct DayRow {
  std::string date;           // YYYY-MM-DD
  std::size_t readings = 0;   // measured readings: min, max, mean are theirs
  std::size_t failed = 0;     // failed readings
  std::size_t saturated = 0;  // measured readings beyond the range (counted as their floor)
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  // Cumulative light exposure, lx·h: each measured reading's lux times the
  // time until the next reading, or one second where the next one is more
  // than the gap away, earlier (the clock stepped back) or absent. A failed
  // reading adds nothing.
  double lux_hours = 0.0;
  // The exact sums mean and lux_hours are made from: the measured readings
  // in hundredths of a lux, and each one's hundredths times the
  // milliseconds it counts for.
  std::int64_t centilux = 0;
  std::int64_t centilux_ms = 0;
  // For plants, counted as lux_hours is: the time the measured readings
  // stand for; of it, the time of light at or above the run's day-length
  // light; the photosynthetic photons, µmol m⁻² (each reading's lux over its
  // run's lux per µmol m⁻² s⁻¹, times its time); and the wall-clock time
  // of the date that its readings lived twice (the clock set back: +) or
  // not at all (set ahead without a restart, as at the start of daylight
  // saving time: -), so that the date lasted 24 h and that.
  std::int64_t measured_ms = 0;
  std::int64_t lit_ms = 0;
  double umol = 0.0;
  std::int64_t clock_ms = 0;
};

// A date's, or a window's, light for plants.
struct PlantLight {
  double dli = 0.0;             // daily light integral, mol m⁻² (over the date or window)
  std::int64_t lit_ms = 0;      // day length (photoperiod)
  std::int64_t missing_ms = 0;  // no measured reading stood for this much of it
  // The DLI is a floor of the light: more than kMostMissingMs without a
  // measured reading, or readings beyond the sensor's range (floors).
  bool lower_bound = false;
  bool partial = false;  // the day length too: readings missing
};
constexpr std::int64_t kMostMissingMs = 15 * 60000;
// The light for plants of rows that make a stretch of `length_ms` by the
// wall clock (kDayMs for a date); with `lux_per_umol` > 0, every reading
// counted by it instead of its run's.
PlantLight PlantLightOf(const std::vector<DayRow>& rows, std::int64_t length_ms,
                        double lux_per_umol = 0);

// The measured light of one minute, for a chart of a long stretch.
struct MinuteBin {
  std::int64_t minute;  // minutes since 1970-01-01 00:00 of the log's clock
  double min;
  double max;
  std::uint32_t readings;   // measured readings
  std::uint32_t saturated;  // of them, beyond the range
};

// The log's times are the board's wall clock, which does not only move
// forward: NTP steps it (often by hours on a board without a real-time clock),
// and the end of daylight saving sets it back an hour. Readings stay in the
// order they were logged.
//
// A summary of a stretch of lines can be joined to the summary of the
// stretch logged after it (JoinSummary), and is then what the two stretches
// give read as one: the archive keeps one for each day.
struct Summary {
  // In the order logged, failed ones included; only as many as the builder
  // was asked to keep.
  std::vector<Reading> readings;
  std::size_t count = 0;  // readings, failed ones included
  std::vector<std::int64_t> restarts;
  // No reading for longer than the gap limit, and a restart before the next
  // one: the tool was down.
  std::vector<Span> gaps;
  // No reading for longer than the gap limit but no restart either: the
  // clock stepped ahead, or the board was suspended.
  std::vector<Span> clock_ahead;
  // A reading timed earlier than the one before: the clock stepped back
  // (from_ms is the earlier reading's time, to_ms the later one's).
  std::vector<Span> clock_back;
  std::vector<Span> zero_runs;    // consecutive measured readings of 0.00
  std::vector<Span> failed_runs;  // consecutive failed readings
  std::size_t failed = 0;         // failed readings
  std::size_t saturated = 0;      // measured readings beyond the range
  std::size_t unparsed = 0;
  std::size_t errors = 0;
  // Of the measured readings only; 0 when there is none.
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;  // made by Finish
  std::int64_t centilux = 0;
  std::map<std::int64_t, DayRow> days;  // by days since 1970-01-01
  // Where it meets the stretches before and after it (when count > 0).
  Reading first{0, 0.0};
  Reading last{0, 0.0};
  bool restart_before_first = false;  // a restart line came before the first reading
  bool restart_after_last = false;    // ... after the last reading (or, with none, at all)
  // A failed-reading or beyond-the-range line not yet followed by its reading.
  bool failure_pending = false;
  bool beyond_pending = false;
  // What the run counts the next reading's light for plants by, and the
  // last reading's; every one that measured readings were counted by.
  PlantSetting plant_next;
  PlantSetting plant_last;
  std::set<PlantSetting> plant_settings;
  std::size_t measured() const { return count - failed; }
};

// Adds the summary of what was logged after `*into`'s stretch to it.
void JoinSummary(Summary* into, const Summary& next, std::int64_t gap_ms);

// Builds the series and its summary from lines given oldest first, keeping
// only what falls in [from_ms, to_ms].
class SummaryBuilder {
 public:
  // More than five periods of one second without a reading is a gap.
  static constexpr std::int64_t kDefaultGapMs = 5000;

  explicit SummaryBuilder(std::int64_t from_ms = INT64_MIN, std::int64_t to_ms = INT64_MAX,
                          std::int64_t gap_ms = kDefaultGapMs);
  void Add(std::string_view line);
  // Takes a line only for what it says of the reading after it: the lines
  // before a place already summed up elsewhere.
  void Follow(std::string_view line);
  // Adds every line of the files, in order; false if one cannot be read.
  bool AddFiles(const std::vector<std::string>& files, std::string* error);
  // Counts lines cut short, which are skipped unread: a power cut's last
  // line may look whole ("250.00" of "2500.00").
  void AddCut(std::size_t lines) { summary_.unparsed += lines; }
  // Adds a stretch summed up already, logged after what was added so far.
  void Append(const Summary& summary);
  // What the line logged before the next one said of the reading after it,
  // where that line went elsewhere (to another day's summary).
  void Carry(bool failure_pending, bool beyond_pending, const PlantSetting& plant) {
    summary_.failure_pending = failure_pending;
    summary_.beyond_pending = beyond_pending;
    summary_.plant_next = plant;
  }
  // What the run's lines before this stretch said of its light for plants.
  void CarryPlant(const PlantSetting& plant) { summary_.plant_next = plant; }
  // Keeps at most `limit` readings in the summary's list (the rest are
  // still summed up).
  void KeepReadings(std::size_t limit) { keep_ = limit; }
  bool all_readings_kept() const { return all_kept_; }
  // Called with each reading as it is added.
  void OnReading(std::function<void(const Reading&)> each) { each_ = std::move(each); }
  // The summary so far, open to more (not finished).
  const Summary& summary() const { return summary_; }
  Summary Finish();

 private:
  // Takes what a line says of the reading after it; false for a line that
  // is not the tool's or not in the window.
  bool Take(const LogLine& parsed);

  std::int64_t from_ms_, to_ms_, gap_ms_;
  Summary summary_;
  std::size_t keep_ = SIZE_MAX;
  bool all_kept_ = true;
  std::function<void(const Reading&)> each_;
};

// Closes a summary: the last reading counts its second of light-hours, and
// the means are made. Nothing can be joined to it afterwards.
void FinishSummary(Summary* summary);

// The rows of a finished summary's days, oldest date first.
std::vector<DayRow> DayRows(const Summary& summary);

// The readings, given in the order logged, by local date, oldest date first.
std::vector<DayRow> DailyTable(const std::vector<Reading>& readings, std::int64_t gap_ms);

// The bin of a measured reading's minute that holds it alone, and one bin
// of a minute merged into another of the same minute.
MinuteBin MinuteBinOf(const Reading& reading);
void MergeBin(MinuteBin* into, const MinuteBin& bin);
// Adds a measured reading to the bin of its minute.
void AddToMinutes(std::map<std::int64_t, MinuteBin>* minutes, const Reading& reading);
void MergeMinute(std::map<std::int64_t, MinuteBin>* minutes, const MinuteBin& bin);

#endif  // LIGHT_TEST_SRC_LIGHT_LOG_SUMMARY_H_
