/*
 * Reads the light tool's log lines back and sums them up. LineFile and LineSplitter read a plain
 * or gzip file a block at a time and hand on each whole line with the byte offset of its end.
 * ParseLogLine turns a line into a LogLine through ParseLogTime and SplitMessage.
 * SummaryBuilder::Add passes each line through Take, which carries the pending failure and
 * beyond-range flags, then AddReading updates counts, runs, extremes and per-day sums. JoinSummary
 * appends a later stretch's summary to an earlier one, and FinishSummary closes a summary after
 * its last line or join, counting the last reading's second and making the means.
 */
#include "light_log/light_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// The prefix a reading's message starts with; the lux text is everything after it.
constexpr std::string_view kReading = "current illuminance: ";

// Reads exactly `count` decimal digits starting at `at`; false if they run past the end or one is
// not a digit, and `*value` is then left untouched. For example, "2024-" at 0 with count 4 gives
// 2024.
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
  // Moves January and February to the end of the previous year so a leap day falls last; an era is
  // 400 years of 146097 days, rounded down for negative years. For 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// "[level] " pieces after the time: "[log] [info] [file.cc:14] " in the file,
// "[info] [file.cc:14] " on the console. Returns the message, or false.
bool SplitMessage(std::string_view rest, bool* error, std::string_view* message) {
  // Takes at most three bracketed pieces and stops after the first one holding ':', the source
  // location. For "[log] [info] [file.cc:14] msg" the pieces are log, info and file.cc:14, and the
  // level is info.
  std::vector<std::string_view> pieces;
  while (pieces.size() < 3 && rest.size() > 2 && rest[0] == '[') {
    const std::size_t close = rest.find("] ");
    if (close == std::string_view::npos) return false;
    pieces.push_back(rest.substr(1, close - 1));
    rest.remove_prefix(close + 2);
    if (pieces.back().find(':') != std::string_view::npos) break;  // the source location
  }
  // The level is the piece just before the location, so one bracket alone ("[file.cc:14] ") or no
  // location at all makes the line unparsed.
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
  // The point must sit at index 1 to 6, exactly two decimals must follow it, and an integer part
  // longer than one digit may not start with 0. So "0.50" passes, while "00.50" and "250.0" fail.
  const std::size_t dot = value.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 6 || value.size() != dot + 3 ||
      (value[0] == '0' && dot > 1)) {
    return false;
  }
  // Every digit except the point goes into one integer, so "250.00" gives 25000 hundredths.
  std::int64_t hundredths = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i == dot) continue;
    if (value[i] < '0' || value[i] > '9') return false;
    hundredths = hundredths * 10 + (value[i] - '0');
  }
  // The limit is also compared in hundredths (12155685), which keeps the check free of
  // floating-point rounding.
  if (hundredths > std::llround(kMaxLoggedLux * 100)) return false;
  *centilux = hundredths;
  return true;
}

}  // namespace

bool ParseLogTime(std::string_view text, std::int64_t* time_ms) {
  int year, month, day, hour, minute, second, millis = 0;
  // Only two lengths are accepted: 19 characters without milliseconds, or 23 with ".mmm".
  if (text.size() != 19 && text.size() != 23) return false;
  if (!Digits(text, 0, 4, &year) || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text[7] != '-' || !Digits(text, 8, 2, &day) || text[10] != ' ' ||
      !Digits(text, 11, 2, &hour) || text[13] != ':' || !Digits(text, 14, 2, &minute) ||
      text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return false;
  }
  if (text.size() == 23 && (text[19] != '.' || !Digits(text, 20, 3, &millis))) return false;
  // A day of 31 is let through for any month, and a second of 60 for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  *time_ms = ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 +
             millis;
  return true;
}

// Formats into a 256-byte stack buffer first; the va_copy keeps a second argument list because the
// first is used up by the first vsnprintf.
void AppendPrintf(std::string* out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // On an encoding error (n < 0) nothing is appended.
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof(text)) {
    *out += std::string_view(text, n);
  } else if (n >= 0) {
    // Longer than a line usually is: written whole, never cut.
    const std::size_t at = out->size();
    // One byte more than the text, because vsnprintf writes its terminating NUL; the resize below
    // removes it again.
    out->resize(at + n + 1);
    std::vsnprintf(out->data() + at, n + 1, format, again);
    out->resize(at + n);
  }
  va_end(again);
}

bool IsLogTime(std::int64_t time_ms) {
  // 0000-01-01 00:00:00.000 and 9999-12-31 23:59:60.999.
  return time_ms >= -62167219200000 && time_ms <= 253402300800999;
}

// gmtime_r reads the time back as UTC, matching ParseLogTime, which counts the wall-clock time as
// if it were UTC.
std::string FormatLogTime(std::int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(time_ms % 1000));
  return text;
}

// The time sits at fixed columns: '[' at 0, 23 characters of time, then "] " at 24 and 25, and the
// message pieces from 26 on. Anything shorter than 27 characters, or with a mismatch, keeps the
// default kUnparsed.
LogLine ParseLogLine(std::string_view line) {
  LogLine parsed;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 27 || line[0] != '[' || line[24] != ']' || line[25] != ' ' ||
      !ParseLogTime(line.substr(1, 23), &parsed.time_ms)) {
    return parsed;
  }
  std::string_view message;
  if (!SplitMessage(line.substr(26), &parsed.error, &message)) return parsed;
  if (message.substr(0, kReading.size()) == kReading) {
    std::int64_t centilux = 0;
    // A reading whose lux does not parse returns a fresh LogLine, so it counts as unparsed and its
    // time and error level are dropped, rather than being taken as an event.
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
  } else {
    parsed.kind = LogLine::Kind::kEvent;
  }
  return parsed;
}

// In a file line the "[log] " tag is at column 26, where a console line has its level instead.
bool IsFileLogLine(std::string_view line) {
  return line.size() > 32 && line.substr(26, 6) == "[log] " &&
         ParseLogLine(line).kind != LogLine::Kind::kUnparsed;
}

std::string_view AfterNuls(std::string_view line) {
  // Only the last NUL matters; a line made of nothing but NULs becomes empty.
  const std::size_t nul = line.rfind('\0');
  return nul == std::string_view::npos ? line : line.substr(nul + 1);
}

void LineSplitter::Feed(const char* data, std::size_t size, const LineFn& line) {
  const char* const end = data + size;
  // fed_ counts newlines too, so the `end` handed on is the offset just past the line's newline.
  // Feeding "ab" then "c\nd" stores "ab", then hands on "abc" with end 4 and keeps "d" with fed_
  // at 5.
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', end - data));
    if (newline == nullptr) {
      rest_.append(data, end);
      fed_ += end - data;
      return;
    }
    const std::size_t length = newline - data;
    fed_ += length + 1;
    // A line begun in an earlier block is completed in rest_, handed on from there, and rest_ is
    // then cleared.
    if (rest_.empty()) {
      line(std::string_view(data, length), fed_);
    } else {
      rest_.append(data, length);
      line(rest_, fed_);
      rest_.clear();
    }
    data = newline + 1;
  }
}

LineFile::~LineFile() { Close(); }

// Both handles are reset, so a second call, from Open or from the destructor, finds nothing to
// close.
void LineFile::Close() {
  if (gz_ != nullptr) gzclose(static_cast<gzFile>(gz_));
  if (fd_ >= 0) close(fd_);
  gz_ = nullptr;
  fd_ = -1;
}

bool LineFile::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  // A fresh splitter and at_end_ let one LineFile be opened again for another path.
  splitter_ = LineSplitter();
  at_end_ = false;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    // gzread goes on through every member of the file.
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) {
      *error = path + ": " + std::strerror(errno != 0 ? errno : ENOMEM);
      return false;
    }
    // A 128 KiB gzip input buffer, with 64 KiB blocks handed out below.
    gzbuffer(in, 1 << 17);
    gz_ = in;
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
  }
  block_.resize(1 << 16);
  return true;
}

bool LineFile::Next(const LineSplitter::LineFn& line, std::string* error) {
  if (at_end_) return false;
  int got;
  if (gz_ != nullptr) {
    gzFile in = static_cast<gzFile>(gz_);
    got = gzread(in, block_.data(), static_cast<unsigned>(block_.size()));
    int status = Z_OK;
    const char* message = gzerror(in, &status);
    // gzerror is checked after every gzread; Z_BUF_ERROR means the compressed input ended inside a
    // stream, which is reported as a cut-short file.
    if (got < 0 || status != Z_OK) {
      *error =
          path_ + ": " + (status == Z_BUF_ERROR ? "cut short (not a whole gzip file)" : message);
      got = -1;
    }
  } else {
    const ssize_t read_bytes = read(fd_, block_.data(), block_.size());
    if (read_bytes < 0) *error = path_ + ": " + std::strerror(errno);
    got = static_cast<int>(read_bytes);
  }
  // End of file and an error both close the file and set at_end_, so later calls return false at
  // once; only `error` tells the two apart.
  if (got <= 0) {
    at_end_ = true;
    Close();
    return false;
  }
  splitter_.Feed(block_.data(), static_cast<std::size_t>(got), line);
  return true;
}

bool ReadLines(const std::string& path, const LineSplitter::LineFn& line, std::string* rest,
               std::string* error) {
  LineFile file;
  if (!file.Open(path, error)) return false;
  // Cleared after a successful Open, so an empty `error` after the loop means the file ended
  // cleanly.
  error->clear();
  while (file.Next(line, error)) {
  }
  *rest = file.rest();
  return error->empty();
}

// For "dir/x.log" and 1: stem "x", extension ".log", giving "dir/x.1.log".
std::string RotatedLogName(const std::string& log_file, int n) {
  const fs::path path(log_file);
  return (path.parent_path() /
          (path.stem().string() + "." + std::to_string(n) + path.extension().string()))
      .string();
}

std::vector<std::string> LogFamily(const std::string& log_file) {
  std::vector<std::string> family;
  // Only the first two rotations are looked for, oldest first; names that are not regular files
  // are left out.
  for (const std::string& name :
       {RotatedLogName(log_file, 2), RotatedLogName(log_file, 1), log_file}) {
    if (fs::is_regular_file(name)) family.push_back(name);
  }
  return family;
}

std::string FindLogFile(const std::string& path, std::string* error) {
  // With the error_code, a path that cannot be examined counts as neither file nor directory and
  // gets the "no such file" message.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  if (!fs::is_directory(path, ec)) {
    *error = path + ": no such file or directory";
    return "";
  }
  std::vector<std::string> live;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    const fs::path name = entry.path().filename();
    if (!entry.is_regular_file() || name.extension() != ".log") continue;
    // A rotated file ends in .N.log.
    const std::string stem_extension = name.stem().extension().string();
    const bool rotated =
        stem_extension.size() > 1 && std::all_of(stem_extension.begin() + 1, stem_extension.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
    if (!rotated) live.push_back(entry.path().string());
  }
  if (live.size() == 1) return live[0];
  // Sorted so that the example named in the message is the alphabetically first.
  std::sort(live.begin(), live.end());
  *error = live.empty() ? path + ": no log file (*.log) here"
                        : path + ": several log files here; name one of them, e.g. " + live[0];
  return "";
}

namespace {

constexpr std::int64_t kDayMs = 86400000;

// Rounds down for times before 1970 too.
std::int64_t FloorDiv(std::int64_t time_ms, std::int64_t unit_ms) {
  // Shifts negative times by one before dividing: -1 ms gives day -1, and -86400000 ms also gives
  // day -1.
  return time_ms >= 0 ? time_ms / unit_ms : (time_ms + 1) / unit_ms - 1;
}

void CombineExtremes(double* min, double* max, bool had, double other_min, double other_max) {
  *min = had ? std::min(*min, other_min) : other_min;
  *max = had ? std::max(*max, other_max) : other_max;
}

// Sums of hundredths of a lux. The tool's readings of a century stay far
// below the limit; a crafted file could pass it, and its sum stops there.
void Sum(std::int64_t* into, std::int64_t value) {
  if (__builtin_add_overflow(*into, value, into)) *into = value > 0 ? INT64_MAX : INT64_MIN;
}

// The reading before `next` (the summary's last) counts until it, or one
// second where `next` is a gap away, earlier, or there is none.
void CountLast(Summary* s, const Reading* next, std::int64_t gap_ms) {
  // A failed reading adds no light. Otherwise the step to `next` counts when it is 0 to gap_ms,
  // else 1000 ms; 120.00 lux followed 1 s later adds 12000*1000 centilux·ms to the last reading's
  // day, even across midnight.
  if (s->count == 0 || s->last.failed) return;
  std::int64_t counted_ms = 1000;
  if (next != nullptr) {
    const std::int64_t step = next->time_ms - s->last.time_ms;
    if (step >= 0 && step <= gap_ms) counted_ms = step;
  }
  Sum(&s->days[DayOf(s->last.time_ms)].centilux_ms, Centilux(s->last.lux) * counted_ms);
}

// The time between the summary's last reading and `next`, logged after it:
// a step back, a gap, a step ahead, or nothing to say.
void NoteStep(Summary* s, std::int64_t next_ms, bool restarted, std::int64_t gap_ms) {
  // Exactly gap_ms is not a gap, since the test is strict; the Span's reading count stays 0.
  const Span between{s->last.time_ms, next_ms, 0};
  if (next_ms < s->last.time_ms) {
    s->clock_back.push_back(between);
  } else if (next_ms - s->last.time_ms > gap_ms) {
    (restarted ? s->gaps : s->clock_ahead).push_back(between);
  }
}

DayRow& Day(Summary* s, std::int64_t day) {
  // A row is created on first use, and its date is filled in then.
  DayRow& row = s->days[day];
  if (row.date.empty()) row.date = DayDate(day);
  return row;
}

void AddReading(Summary* s, const Reading& r, std::int64_t gap_ms) {
  // The step and the previous reading's light are settled before `last` is replaced. A first
  // reading takes over restart_after_last, which then records a restart seen before any reading.
  if (s->count > 0) {
    NoteStep(s, r.time_ms, s->restart_after_last, gap_ms);
    CountLast(s, &r, gap_ms);
  } else {
    s->first = r;
    s->restart_before_first = s->restart_after_last;
  }
  // Consecutive readings of one kind make a run, which a gap ends.
  const bool near = s->count > 0 && r.time_ms - s->last.time_ms <= gap_ms;
  const auto extend = [&](std::vector<Span>& runs, bool continues) {
    if (continues && near) {
      runs.back().to_ms = r.time_ms;
      ++runs.back().readings;
    } else {
      runs.push_back({r.time_ms, r.time_ms, 1});
    }
  };
  DayRow& row = Day(s, DayOf(r.time_ms));
  if (r.failed) {
    ++s->failed;
    ++row.failed;
    extend(s->failed_runs, s->count > 0 && s->last.failed);
  } else {
    // measured() is tested before count is raised, so it tells whether an earlier measured reading
    // exists.
    CombineExtremes(&s->min, &s->max, s->measured() > 0, r.lux, r.lux);
    CombineExtremes(&row.min, &row.max, row.readings > 0, r.lux, r.lux);
    if (r.lux == 0.0) {
      extend(s->zero_runs, s->count > 0 && !s->last.failed && s->last.lux == 0.0);
    }
    Sum(&s->centilux, Centilux(r.lux));
    Sum(&row.centilux, Centilux(r.lux));
    // The bool adds 1 for a saturated reading.
    s->saturated += r.saturated;
    row.saturated += r.saturated;
    ++row.readings;
  }
  ++s->count;
  s->last = r;
  s->restart_after_last = false;
}

// Runs of one kind that go on from one stretch into the next become one.
void JoinRuns(std::vector<Span>* into, const std::vector<Span>& next, bool continues) {
  // When the runs continue, next's first run is folded into into's last one; the rest are appended
  // as they are.
  auto from = next.begin();
  // (A digest that says its first reading failed has its run, unless a
  // card's bit flips left it out: then nothing is joined.)
  if (continues && !into->empty() && from != next.end()) {
    into->back().to_ms = from->to_ms;
    into->back().readings += from->readings;
    ++from;
  }
  into->insert(into->end(), from, next.end());
}

}  // namespace

void JoinSummary(Summary* into, const Summary& next, std::int64_t gap_ms) {
  Summary& s = *into;
  bool failed_run_goes_on = false, zero_run_goes_on = false;
  // The steps and light are settled at the seam exactly as AddReading does for its next reading,
  // and a restart on either side of the seam makes a long gap a downtime gap.
  if (s.count > 0 && next.count > 0) {
    NoteStep(&s, next.first.time_ms, s.restart_after_last || next.restart_before_first, gap_ms);
    CountLast(&s, &next.first, gap_ms);
    const bool near = next.first.time_ms - s.last.time_ms <= gap_ms;
    failed_run_goes_on = near && s.last.failed && next.first.failed;
    zero_run_goes_on =
        near && !s.last.failed && s.last.lux == 0.0 && !next.first.failed && next.first.lux == 0.0;
  }
  s.readings.insert(s.readings.end(), next.readings.begin(), next.readings.end());
  s.restarts.insert(s.restarts.end(), next.restarts.begin(), next.restarts.end());
  s.gaps.insert(s.gaps.end(), next.gaps.begin(), next.gaps.end());
  s.clock_ahead.insert(s.clock_ahead.end(), next.clock_ahead.begin(), next.clock_ahead.end());
  s.clock_back.insert(s.clock_back.end(), next.clock_back.begin(), next.clock_back.end());
  JoinRuns(&s.failed_runs, next.failed_runs, failed_run_goes_on);
  JoinRuns(&s.zero_runs, next.zero_runs, zero_run_goes_on);
  if (next.measured() > 0) CombineExtremes(&s.min, &s.max, s.measured() > 0, next.min, next.max);
  // Rows are merged by day number, so a day split over both summaries sums its counts and sums in
  // one row.
  for (const auto& [day, other] : next.days) {
    DayRow& row = Day(&s, day);
    if (other.readings > 0) {
      CombineExtremes(&row.min, &row.max, row.readings > 0, other.min, other.max);
    }
    row.readings += other.readings;
    row.failed += other.failed;
    row.saturated += other.saturated;
    Sum(&row.centilux, other.centilux);
    Sum(&row.centilux_ms, other.centilux_ms);
  }
  s.failed += next.failed;
  s.saturated += next.saturated;
  s.unparsed += next.unparsed;
  s.errors += next.errors;
  Sum(&s.centilux, next.centilux);
  if (next.count > 0) {
    if (s.count == 0) {
      s.first = next.first;
      s.restart_before_first = s.restart_after_last || next.restart_before_first;
    }
    s.last = next.last;
    s.restart_after_last = next.restart_after_last;
  } else {
    s.restart_after_last = s.restart_after_last || next.restart_after_last;
  }
  s.count += next.count;
  // The pending flags come from `next`, since it was logged later.
  s.failure_pending = next.failure_pending;
  s.beyond_pending = next.beyond_pending;
}

void FinishSummary(Summary* s) {
  // With no next reading, the last measured reading counts one second.
  CountLast(s, nullptr, 0);
  s->mean = s->measured() > 0
                ? static_cast<double>(s->centilux) / 100.0 / static_cast<double>(s->measured())
                : 0.0;
  for (auto& [day, row] : s->days) {
    if (row.readings > 0) {
      row.mean = static_cast<double>(row.centilux) / 100.0 / static_cast<double>(row.readings);
    }
    // 3.6e8 is 100 (hundredths to lux) times 3.6e6 (ms to hours); 100 lux held for an hour gives
    // 10000*3.6e6 = 3.6e10, that is 100 lx·h.
    row.lux_hours = static_cast<double>(row.centilux_ms) / 3.6e8;
  }
}

std::vector<DayRow> DayRows(const Summary& summary) {
  std::vector<DayRow> rows;
  for (const auto& [day, row] : summary.days) rows.push_back(row);
  return rows;
}

std::vector<DayRow> DailyTable(const std::vector<Reading>& readings, std::int64_t gap_ms) {
  Summary s;
  for (const Reading& r : readings) AddReading(&s, r, gap_ms);
  FinishSummary(&s);
  return DayRows(s);
}

MinuteBin MinuteBinOf(const Reading& r) {
  // FloorDiv puts a negative time in the earlier minute.
  return {FloorDiv(r.time_ms, 60000), r.lux, r.lux, 1, r.saturated ? 1U : 0U};
}

void MergeBin(MinuteBin* into, const MinuteBin& bin) {
  into->min = std::min(into->min, bin.min);
  into->max = std::max(into->max, bin.max);
  into->readings += bin.readings;
  into->saturated += bin.saturated;
}

void AddToMinutes(std::map<std::int64_t, MinuteBin>* minutes, const Reading& r) {
  if (!r.failed) MergeMinute(minutes, MinuteBinOf(r));
}

void MergeMinute(std::map<std::int64_t, MinuteBin>* minutes, const MinuteBin& bin) {
  // emplace leaves an existing bin in place, and the new one is then merged into it.
  const auto [at, added] = minutes->emplace(bin.minute, bin);
  if (!added) MergeBin(&at->second, bin);
}

// Rounding removes floating-point error: 0.29*100 is 28.999999999999996, which gives 29.
std::int64_t Centilux(double lux) { return std::llround(lux * 100.0); }

std::int64_t DayOf(std::int64_t time_ms) { return FloorDiv(time_ms, kDayMs); }

std::string DayDate(std::int64_t day) { return FormatLogTime(day * kDayMs).substr(0, 10); }

SummaryBuilder::SummaryBuilder(std::int64_t from_ms, std::int64_t to_ms, std::int64_t gap_ms)
    : from_ms_(from_ms), to_ms_(to_ms), gap_ms_(gap_ms) {}

bool SummaryBuilder::Take(const LogLine& parsed) {
  if (parsed.kind == LogLine::Kind::kUnparsed) return false;
  // Unparsed and out-of-window lines return before the flags change, so they neither set nor clear
  // them.
  if (parsed.time_ms < from_ms_ || parsed.time_ms > to_ms_) return false;
  // What the line says of the reading after it; a restart or a reading ends that.
  Summary& s = summary_;
  const bool ends = parsed.kind == LogLine::Kind::kOpened || parsed.kind == LogLine::Kind::kReading;
  // A failed-read line sets its flag, and the flag survives other events until an open or a
  // reading clears it; beyond-range works the same way.
  s.failure_pending = parsed.kind == LogLine::Kind::kReadFailed || (s.failure_pending && !ends);
  s.beyond_pending = parsed.kind == LogLine::Kind::kBeyondRange || (s.beyond_pending && !ends);
  return true;
}

void SummaryBuilder::Follow(std::string_view line) { Take(ParseLogLine(line)); }

void SummaryBuilder::Add(std::string_view line) {
  if (line.empty()) return;
  const LogLine parsed = ParseLogLine(line);
  Summary& s = summary_;
  // Unparsed lines are counted before the window check, so they count whatever their time.
  s.unparsed += parsed.kind == LogLine::Kind::kUnparsed;
  // The flags are saved first because Take clears them on the reading line itself.
  const bool failure_before = s.failure_pending, beyond_before = s.beyond_pending;
  if (!Take(parsed)) return;
  s.errors += parsed.error;
  if (parsed.kind == LogLine::Kind::kOpened) {
    s.restarts.push_back(parsed.time_ms);
    s.restart_after_last = true;
  }
  if (parsed.kind != LogLine::Kind::kReading) return;
  Reading r{parsed.time_ms, parsed.lux};
  // Only a 0.00 after a failure line is taken as failed; any other value is a measurement.
  // Saturation applies only to a reading that did not fail.
  r.failed = failure_before && parsed.lux == 0.0;
  r.saturated = beyond_before && !r.failed;
  AddReading(&s, r, gap_ms_);
  if (s.readings.size() < keep_) {
    s.readings.push_back(r);
  } else {
    all_kept_ = false;
  }
  // Called for every reading, including those past the keep limit.
  if (each_) each_(r);
}

void SummaryBuilder::Append(const Summary& summary) {
  JoinSummary(&summary_, summary, gap_ms_);
  // Once a stretch with readings is appended, all_readings_kept() turns false, whatever that
  // stretch's list held.
  if (summary.count > 0) all_kept_ = false;
}

bool SummaryBuilder::AddFiles(const std::vector<std::string>& files, std::string* error) {
  std::string rest;
  for (const std::string& file : files) {
    if (!ReadLines(
            file, [this](std::string_view line, std::uint64_t) { Add(AfterNuls(line)); }, &rest,
            error)) {
      return false;
    }
    // `rest` holds the current file's unfinished last line; after AfterNuls, a non-empty one
    // counts as one cut line.
    AddCut(!AfterNuls(rest).empty());
  }
  return true;
}

Summary SummaryBuilder::Finish() {
  FinishSummary(&summary_);
  // The builder's summary is moved out, so it is not to be read or added to afterwards.
  return std::move(summary_);
}
