/*
 * Turns one line of the tool's log into a LogLine. ParseLogLine checks the bracketed time at fixed
 * columns, SplitMessage peels off the logger, level and source pieces, and the message's opening
 * words pick the kind; the number parsers reject any value the tool could not have written. Times
 * are milliseconds since 1970 of a zone-less proleptic calendar. DayOf, MinuteOf and DayDate
 * therefore divide them with floor, and FormatLogTime renders them through gmtime_r as if they
 * were UTC. LogClockNowMs adds the local offset to the real clock, so that now sits on the same
 * scale as the logged times.
 */
#include "light_log/line.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr std::string_view kReading = "current illuminance: ";
constexpr std::string_view kCalibration = "Calibration factor ";
constexpr std::string_view kLightSource = "Light source ";
constexpr std::string_view kPerUmol = " lx per umol/m2/s) from ";
constexpr std::string_view kDayLength = "Day length threshold ";

// Reads exactly `count` decimal digits starting at `at`; a field that runs past the end or holds a
// non-digit gives false and leaves `*value` unwritten.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int y, int m, int d) {
  // Counting years from March puts the leap day last, so January and February belong to the year
  // before; e.g. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// Rounds down for times before 1970 too.
std::int64_t FloorDiv(std::int64_t time_ms, std::int64_t unit_ms) {
  // Plain division truncates toward zero, so negatives are shifted first: -1 ms in units of 1000
  // gives (0)/1000 - 1 = -1, and -1000 gives -999/1000 - 1 = -1.
  return time_ms >= 0 ? time_ms / unit_ms : (time_ms + 1) / unit_ms - 1;
}

// "[level] " pieces after the time: "[log] [info] [file.cc:14] " in the file,
// "[info] [file.cc:14] " on the console. Returns the message, or false.
bool SplitMessage(std::string_view rest, bool* error, std::string_view* message) {
  std::vector<std::string_view> pieces;
  // Takes at most three bracketed pieces and stops after the first one holding a colon, the source
  // location.
  while (pieces.size() < 3 && rest.size() > 2 && rest[0] == '[') {
    const std::size_t close = rest.find("] ");
    if (close == std::string_view::npos) return false;
    pieces.push_back(rest.substr(1, close - 1));
    rest.remove_prefix(close + 2);
    if (pieces.back().find(':') != std::string_view::npos) break;  // the source location
  }
  // The level is the piece just before the location, so this works with or without the file
  // logger's name: "[log] [info] [f.cc:14] msg" gives pieces log, info, f.cc:14 and level info.
  if (pieces.size() < 2 || pieces.back().find(':') == std::string_view::npos) return false;
  const std::string_view level = pieces[pieces.size() - 2];
  *error = level == "error" || level == "critical";
  *message = rest;
  return true;
}

// A lux as the tool writes it ("{:.2f}" of at most kMaxLoggedLux): digits
// without a leading zero, a point and two decimals, in hundredths. A line cut
// short ("250.0"), a bit flipped into a sign, an exponent or "inf", or more
// light than the sensor measures is not a reading of the tool's.
bool ParseLoggedLux(std::string_view value, std::int64_t* centilux) {
  const std::size_t dot = value.find('.');
  // Rejects a missing point, more than seven integer digits, anything other than exactly two
  // decimals, and a leading zero unless the lux is below 1; "250.0" has its point at 3 but size 5,
  // not 6.
  if (dot == std::string_view::npos || dot == 0 || dot > 7 || value.size() != dot + 3 ||
      (value[0] == '0' && dot > 1)) {
    return false;
  }
  std::int64_t hundredths = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i == dot) continue;
    if (value[i] < '0' || value[i] > '9') return false;
    hundredths = hundredths * 10 + (value[i] - '0');
  }
  // Compared in whole hundredths, so the top reading 1215568.50 (121556850) passes and 1215568.51
  // does not.
  if (hundredths > std::llround(kMaxLoggedLux * 100)) return false;
  *centilux = hundredths;
  return true;
}

// The number that `text` begins with, up to `end`: digits and a point, from
// `least` to `most`, as the tool takes its settings.
bool ParseNumber(std::string_view text, std::string_view end, double least, double most,
                 double* value) {
  const std::size_t at = text.find(end);
  const std::string number(text.substr(0, at));
  // When `end` is absent, `at` is npos and the copy takes the whole text, but the first test
  // rejects it; only digits and points are allowed, so there are no signs, exponents or spaces.
  if (at == std::string_view::npos || number.empty() || number.size() > 20 ||
      number.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  *value = std::strtod(number.c_str(), nullptr);
  // Both bounds are inclusive.
  return *value >= least && *value <= most;
}

// "NAME (F lx per umol/m2/s) from FILE." after "Light source ".
bool ParseLightSource(std::string_view text, double* lux_per_umol) {
  const std::size_t open = text.find(" (");
  // Needs a nonempty name before " (" and a factor from 1 to 200 followed by the exact unit text.
  return open != std::string_view::npos && open > 0 &&
         ParseNumber(text.substr(open + 2), kPerUmol, 1, 200, lux_per_umol);
}

}  // namespace

LogLine ParseLogLine(std::string_view line) {
  LogLine parsed;
  // Drops a carriage return so that CRLF files parse like LF ones.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Fixed layout: '[' at 0, a 23-character time at 1 to 23, ']' at 24 and a space at 25, so the
  // pieces start at 26.
  if (line.size() < 27 || line[0] != '[' || line[24] != ']' || line[25] != ' ' ||
      !ParseLogTime(line.substr(1, 23), &parsed.time_ms)) {
    return parsed;
  }
  std::string_view message;
  // On failure the line stays kUnparsed, though its time is already set.
  if (!SplitMessage(line.substr(26), &parsed.error, &message)) return parsed;
  if (message.substr(0, kReading.size()) == kReading) {
    std::int64_t centilux = 0;
    // A reading whose lux the tool could not have written makes the whole line unparsed, time
    // included.
    if (!ParseLoggedLux(message.substr(kReading.size()), &centilux)) return LogLine{};
    parsed.lux = static_cast<double>(centilux) / 100.0;
    parsed.kind = LogLine::Kind::kReading;
  } else if (message.substr(0, 5) == "Open " && message.size() > 16 &&
             message.substr(message.size() - 11) == " succeeded.") {
    parsed.kind = LogLine::Kind::kOpened;
  } else if (parsed.error && message.substr(0, 5) == "Read " &&
             message.find(" failed: ") != std::string_view::npos) {
    parsed.kind = LogLine::Kind::kReadFailed;
  } else if (!parsed.error && message.rfind("Light beyond the measuring range: ", 0) == 0) {
    parsed.kind = LogLine::Kind::kBeyondRange;
  } else if (!parsed.error && message.rfind(kCalibration, 0) == 0 &&
             ParseNumber(message.substr(kCalibration.size()), " from ", 0.1, 10, &parsed.factor)) {
    parsed.kind = LogLine::Kind::kCalibration;
  } else if (!parsed.error && message.rfind(kLightSource, 0) == 0 &&
             ParseLightSource(message.substr(kLightSource.size()), &parsed.factor)) {
    parsed.kind = LogLine::Kind::kLightSource;
  } else if (!parsed.error && message.rfind(kDayLength, 0) == 0 &&
             ParseNumber(message.substr(kDayLength.size()), " lx from ", 0.1, 10000,
                         &parsed.factor)) {
    parsed.kind = LogLine::Kind::kDayLength;
  } else {
    parsed.kind = LogLine::Kind::kEvent;
  }
  return parsed;
}

bool IsFileLogLine(std::string_view line) {
  // Column 26 holds "[log] " only in the file logger's lines; console lines have their level
  // there.
  return line.size() > 32 && line.substr(26, 6) == "[log] " &&
         ParseLogLine(line).kind != LogLine::Kind::kUnparsed;
}

// Rounds to nearest rather than truncating, because a two-decimal lux times 100 can land just
// under its integer in binary floating point.
std::int64_t Centilux(double lux) { return std::llround(lux * 100.0); }

bool ParseLogTime(std::string_view text, std::int64_t* time_ms) {
  int year, month, day, hour, minute, second, millis = 0;
  if (text.size() != 19 && text.size() != 23) return false;
  if (!Digits(text, 0, 4, &year) || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text[7] != '-' || !Digits(text, 8, 2, &day) || text[10] != ' ' ||
      !Digits(text, 11, 2, &hour) || text[13] != ':' || !Digits(text, 14, 2, &minute) ||
      text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return false;
  }
  // Without milliseconds, `millis` keeps its 0.
  if (text.size() == 23 && (text[19] != '.' || !Digits(text, 20, 3, &millis))) return false;
  // Second 60 is allowed for a leap second and counts the same as the next minute's 00.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  *time_ms = ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 +
             millis;
  return true;
}

bool IsLogTime(std::int64_t time_ms) {
  // 0000-01-01 00:00:00.000 and 9999-12-31 23:59:60.999.
  return time_ms >= -62167219200000 && time_ms <= 253402300800999;
}

std::string FormatLogTime(std::int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm parts{};
  // gmtime_r applies no zone, so a time counted as if it were UTC comes back exactly as it was
  // written.
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     static_cast<int>(time_ms % 1000));
}

std::int64_t LogClockNowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_gmtoff is seconds east of UTC; adding it makes the local wall clock read as UTC, the way
  // the log's times are counted.
  return (static_cast<std::int64_t>(now.tv_sec) + local.tm_gmtoff) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t DayOf(std::int64_t time_ms) { return FloorDiv(time_ms, kDayMs); }

// The first ten characters of the formatted time are "YYYY-MM-DD".
std::string DayDate(std::int64_t day) { return FormatLogTime(day * kDayMs).substr(0, 10); }

// Floors too, so -1 ms falls in minute -1, not minute 0.
std::int64_t MinuteOf(std::int64_t time_ms) { return FloorDiv(time_ms, 60000); }
