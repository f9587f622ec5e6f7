#ifndef LIGHT_TEST_SRC_LIGHT_LOG_LIGHT_LOG_H_
#define LIGHT_TEST_SRC_LIGHT_LOG_LIGHT_LOG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Reading back what light_test logged: its lines, its rotated files, and a
// summary of the readings in them.

// One log line. Times are the line's local wall-clock time in milliseconds,
// counted as if it were UTC (the log carries no zone).
struct LogLine {
  enum class Kind {
    kReading,      // "current illuminance: ..."
    kOpened,       // "Open ... succeeded.": the tool (re)started measuring
    kReadFailed,   // "Read ... failed: ...": the next reading's 0.00 is none
    kBeyondRange,  // "Light beyond the measuring range: ...": the next reading is a floor
    kEvent,        // any other message of the tool
    kUnparsed,     // not a line of the tool (cut short, foreign text)
  };
  Kind kind = Kind::kUnparsed;
  std::int64_t time_ms = 0;
  double lux = 0.0;
  bool error = false;  // logged at error level
};

// The most light the tool logs: the top of its widest range, 65535 counts at
// 1.2 counts per lux and MTreg 31 (69 / 31 of the standard range).
constexpr double kMaxLoggedLux = 121556.85;

LogLine ParseLogLine(std::string_view line);

// A line as the tool's file logger writes it ("[time] [log] [level]
// [file:line] message"), without its newline.
bool IsFileLogLine(std::string_view line);

// What a line read from a file holds of the tool's: a power cut can leave a
// run of NULs where the file's last lines were, and the tool's next line
// after them; only the text after the last NUL can be a line.
std::string_view AfterNuls(std::string_view line);

// Splits bytes fed in pieces into lines: each one whole with its newline is
// handed on (without it) with the count of bytes fed up to its end; what
// follows the last newline waits for more.
class LineSplitter {
 public:
  using LineFn = std::function<void(std::string_view line, std::uint64_t end)>;
  explicit LineSplitter(std::uint64_t start = 0) : fed_(start) {}
  void Feed(const char* data, std::size_t size, const LineFn& line);
  // The bytes after the last newline: a line cut short, or still being written.
  const std::string& rest() const { return rest_; }

 private:
  std::uint64_t fed_;
  std::string rest_;
};

// A file of lines read a block at a time (a ".gz" file inflated, whatever
// number of gzip members it holds).
class LineFile {
 public:
  LineFile() = default;
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  bool Open(const std::string& path, std::string* error);
  // Reads the next block and calls `line` with each line it ends; false at
  // the end of the file, with `error` set when it could not be read whole.
  bool Next(const LineSplitter::LineFn& line, std::string* error);
  // What follows the last newline.
  const std::string& rest() const { return splitter_.rest(); }

 private:
  void Close();

  std::string path_;
  int fd_ = -1;
  void* gz_ = nullptr;  // a gzFile
  bool at_end_ = false;
  LineSplitter splitter_;
  std::vector<char> block_;
};

// Calls `line` with each whole line of the file at `path` (a ".gz" file is
// inflated, whatever number of gzip members it holds), without its newline,
// and puts what follows the last newline in `*rest`. False, with `error`
// set, when the file cannot be read whole.
bool ReadLines(const std::string& path, const LineSplitter::LineFn& line, std::string* rest,
               std::string* error);

// The name the tool gives its log file x.log after `n` rotations: x.n.log.
std::string RotatedLogName(const std::string& log_file, int n);

// The log file and its rotated siblings that exist, oldest first
// (x.2.log, x.1.log, x.log).
std::vector<std::string> LogFamily(const std::string& log_file);

// The log file named by `path`: the file itself, or the one live log file in
// the directory `path`. Empty, with `error` set, when there is none.
std::string FindLogFile(const std::string& path, std::string* error);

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
};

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
  void Carry(bool failure_pending, bool beyond_pending) {
    summary_.failure_pending = failure_pending;
    summary_.beyond_pending = beyond_pending;
  }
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

// The reading's light in hundredths of a lux, as logged with two decimals.
std::int64_t Centilux(double lux);
// Days since 1970-01-01 of a time, and the date "YYYY-MM-DD" of such a day.
std::int64_t DayOf(std::int64_t time_ms);
std::string DayDate(std::int64_t day);

// Appends printf's text, whole.
void AppendPrintf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "YYYY-MM-DD HH:MM:SS" or with ".mmm", as in the log, to milliseconds;
// false if it is not such a time.
bool ParseLogTime(std::string_view text, std::int64_t* time_ms);
// A time the log can bear: from year 0000 to 9999.
bool IsLogTime(std::int64_t time_ms);
std::string FormatLogTime(std::int64_t time_ms);

#endif  // LIGHT_TEST_SRC_LIGHT_LOG_LIGHT_LOG_H_
