#ifndef LIGHT_TEST_SRC_LIGHT_LOG_LINE_H_
#define LIGHT_TEST_SRC_LIGHT_LOG_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

// One line of light_test's log, as its loggers write it:
//   [YYYY-MM-DD HH:MM:SS.mmm] [log] [level] [file.cc:line] message
// in the file ("[log]" is the file logger's name; the console's lines lack
// it), and what the line says: a reading, a start, a failed reading, light
// beyond the range, another message of the tool's, or no line of the tool's.
//
// Times are the line's local wall-clock time in milliseconds, counted as if
// it were UTC (the log carries no zone).

struct LogLine {
  enum class Kind {
    kReading,      // "current illuminance: ..."
    kOpened,       // "Open ... succeeded.": the tool (re)started measuring
    kReadFailed,   // "Read ... failed: ...": the next reading's 0.00 is none
    kBeyondRange,  // "Light beyond the measuring range: ...": the next reading is a floor
    kCalibration,  // "Calibration factor F from FILE.": the run's readings are measured times F
    kLightSource,  // "Light source NAME (F lx per umol/m2/s) from FILE.": the run's photons
    kDayLength,    // "Day length threshold L lx from FILE.": the run's light that makes day
    kEvent,        // any other message of the tool
    kUnparsed,     // not a line of the tool (cut short, foreign text)
  };
  Kind kind = Kind::kUnparsed;
  std::int64_t time_ms = 0;
  double lux = 0.0;
  // kCalibration's factor, kLightSource's lux per µmol m⁻² s⁻¹, kDayLength's lux.
  double factor = 0.0;
  bool error = false;  // logged at error level
};

// The most light the tool logs: the top of its widest range, 65535 counts at
// 1.2 counts per lux and MTreg 31 (69 / 31 of the standard range), times the
// largest calibration factor, 10.
constexpr double kMaxLoggedLux = 1215568.50;

LogLine ParseLogLine(std::string_view line);

// A line as the tool's file logger writes it ("[time] [log] [level]
// [file:line] message"), without its newline.
bool IsFileLogLine(std::string_view line);

// The reading's light in hundredths of a lux, as logged with two decimals.
std::int64_t Centilux(double lux);

// "YYYY-MM-DD HH:MM:SS" or with ".mmm", as in the log, to milliseconds;
// false if it is not such a time.
bool ParseLogTime(std::string_view text, std::int64_t* time_ms);
// A time the log can bear: from year 0000 to 9999.
bool IsLogTime(std::int64_t time_ms);
// "YYYY-MM-DD HH:MM:SS.mmm".
std::string FormatLogTime(std::int64_t time_ms);
// The board's wall clock now, as the log's times count it (local time, in
// milliseconds, as if it were UTC).
std::int64_t LogClockNowMs();

constexpr std::int64_t kDayMs = 86400000;
// Days since 1970-01-01 of a time, and the date "YYYY-MM-DD" of such a day;
// minutes since 1970-01-01 00:00 of a time.
std::int64_t DayOf(std::int64_t time_ms);
std::string DayDate(std::int64_t day);
std::int64_t MinuteOf(std::int64_t time_ms);

#endif  // LIGHT_TEST_SRC_LIGHT_LOG_LINE_H_
