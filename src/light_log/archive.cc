/*
 * Keeps the archive of daily log files, one per date under a four-digit year directory, together
 * with two text files. Beside each day file sits a ".digest" holding its Summary and, optionally,
 * its per-minute bins. The archive also holds a position file saying where the last run stopped.
 * FormatDigest writes a digest line by line after a header that carries the day file's size;
 * ParseDigest reads it back word by word through Words and then checks the values with Plausible.
 * ReadDigest accepts a digest only while that size still matches the day file on disk.
 * FormatPosition and ParsePosition do the same for the position file, which has its own keys.
 */
#include "light_log/archive.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// 2: each date's light for plants. A digest of 1 is not taken: its day is
// read from its lines, and light_archive makes it again.
constexpr std::string_view kDigestHeader = "light_archive digest 2 ";
// Day file names end with this; DigestFile swaps it for ".digest".
constexpr std::string_view kDayFileEnd = ".log.gz";

// "YYYY-MM-DD"
bool IsDate(std::string_view text) {
  // The time is only parsed, never used: adding midnight lets ParseLogTime judge the date alone,
  // and the size check rejects any text beyond ten characters.
  std::int64_t ms;
  return text.size() == 10 && ParseLogTime(std::string(text) + " 00:00:00", &ms);
}

// The words of a line, read one by one.
class Words {
 public:
  explicit Words(std::string_view line) : rest_(line) {}
  // Returns the text up to the next space, or all that is left when there is none, and then leaves
  // nothing to read. Two spaces in a row give an empty word.
  std::string_view Next() {
    const std::size_t space = rest_.find(' ');
    const std::string_view word = rest_.substr(0, space);
    rest_ = space == std::string_view::npos ? std::string_view() : rest_.substr(space + 1);
    return word;
  }
  template <typename T>
  Words& operator>>(T& value) {
    const std::string_view word = Next();
    // A missing word, or one from_chars cannot read as T, clears ok_. Later reads still run, but
    // ok_ never comes back, so a whole chain of >> can be checked once at its end.
    if (std::from_chars(word.data(), word.data() + word.size(), value).ec != std::errc() ||
        word.empty()) {
      ok_ = false;
    }
    return *this;
  }
  // A flag is read as an integer, and any nonzero number is true, to match the {:d} that the
  // writers use for bools.
  Words& operator>>(bool& value) {
    int number = 0;
    *this >> number;
    value = number != 0;
    return *this;
  }
  // A line that still has words left fails too, so a line with extra fields is not taken.
  bool ok() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

void PutReading(std::string* out, const char* key, const Reading& r) {
  fmt::format_to(std::back_inserter(*out), "{} {} {:.2f} {:d} {:d}\n", key, r.time_ms, r.lux,
                 r.failed, r.saturated);
}

void PutSpans(std::string* out, const char* key, const std::vector<Span>& spans) {
  for (const Span& s : spans) {
    fmt::format_to(std::back_inserter(*out), "{} {} {} {}\n", key, s.from_ms, s.to_ms, s.readings);
  }
}

// What light_archive writes into a digest: times the log can bear, light the
// tool can log, and no more readings than a date can hold many times over. A
// digest with other numbers (a card's bit flips) is not taken: the day is
// then read from its lines.
bool Plausible(const Summary& s, const std::map<std::int64_t, MinuteBin>* minutes) {
  // A count may be at most 2^32.
  constexpr std::uint64_t kMostReadings = std::uint64_t{1} << 32;
  // A count of readings times this bounds a centilux sum. For example, 10 readings can add up to
  // no more than 10 times the top lux times 100.
  constexpr std::int64_t kMostCentilux = static_cast<std::int64_t>(kMaxLoggedLux * 100 + 0.5);
  const auto lux = [](double v) { return v >= 0 && v <= kMaxLoggedLux; };
  const auto count = [](std::uint64_t n) { return n <= kMostReadings; };
  const auto reading = [&](const Reading& r) { return IsLogTime(r.time_ms) && lux(r.lux); };
  const auto spans = [&](const std::vector<Span>& list) {
    return std::all_of(list.begin(), list.end(), [&](const Span& sp) {
      return IsLogTime(sp.from_ms) && IsLogTime(sp.to_ms) && count(sp.readings);
    });
  };
  bool ok = count(s.count) && s.failed <= s.count && count(s.unparsed) && count(s.errors) &&
            s.saturated <= s.count && lux(s.min) && lux(s.max) && reading(s.first) &&
            reading(s.last) && s.centilux >= 0 &&
            s.centilux <= static_cast<std::int64_t>(s.count) * kMostCentilux && spans(s.gaps) &&
            spans(s.clock_ahead) && spans(s.clock_back) && spans(s.zero_runs) &&
            spans(s.failed_runs) && std::all_of(s.restarts.begin(), s.restarts.end(), IsLogTime);
  // For each day, the check below allows at most 5000 ms for each reading. The µmol may not pass
  // centilux_ms / 1e5 plus one: for example, 1000 lx held for 3600 s is 3.6e11 centilux_ms, which
  // allows at most 3.6e6 + 1. The clock offset may lie within ±1000 days.
  for (const auto& [day, row] : s.days) {
    // At most the gap's 5 s for each reading (a digest is made with that gap).
    ok = ok && IsLogTime(day * kDayMs) && count(row.readings) && lux(row.min) && lux(row.max) &&
         row.centilux >= 0 &&
         row.centilux <= static_cast<std::int64_t>(row.readings) * kMostCentilux &&
         row.centilux_ms >= 0 && row.centilux_ms / 5000 <= row.centilux && row.measured_ms >= 0 &&
         row.measured_ms / 5000 <= static_cast<std::int64_t>(row.readings) && row.lit_ms >= 0 &&
         row.lit_ms <= row.measured_ms && row.umol >= 0 &&
         row.umol <= static_cast<double>(row.centilux_ms) / 1e5 + 1 &&
         row.clock_ms >= -1000 * kDayMs && row.clock_ms <= 1000 * kDayMs;
  }
  const auto plant = [](const PlantSetting& p) {
    return p.lux_per_umol >= 1 && p.lux_per_umol <= 200 && p.day_lux >= 0.1 && p.day_lux <= 10000;
  };
  ok = ok && plant(s.plant_next) && plant(s.plant_last) &&
       std::all_of(s.plant_settings.begin(), s.plant_settings.end(), plant);
  if (minutes != nullptr) {
    for (const auto& [minute, bin] : *minutes) {
      // Each bin must sit under its own minute. The ±5e9 bound keeps minute * 60000 far inside the
      // range of int64 before IsLogTime sees it.
      ok = ok && minute == bin.minute && minute > -5000000000 && minute < 5000000000 &&
           IsLogTime(minute * 60000) && lux(bin.min) && lux(bin.max) &&
           bin.saturated <= bin.readings;
    }
  }
  return ok;
}

}  // namespace

// For example, archive "a" and a date YYYY-MM-DD give "a/YYYY/YYYY-MM-DD.log.gz".
std::string ArchiveDayFile(const std::string& archive, std::string_view date) {
  return archive + "/" + std::string(date.substr(0, 4)) + "/" + std::string(date) +
         std::string(kDayFileEnd);
}

std::string DigestFile(const std::string& day_file) {
  return day_file.substr(0, day_file.size() - kDayFileEnd.size()) + ".digest";
}

// The name must be exactly a 10-character date followed by ".log.gz". On false, *date is left as
// it was.
bool ArchiveDayDate(const std::string& path, std::string* date) {
  const std::string name = fs::path(path).filename().string();
  if (name.size() != 10 + kDayFileEnd.size() ||
      name.compare(10, kDayFileEnd.size(), kDayFileEnd) != 0 ||
      !IsDate(std::string_view(name).substr(0, 10))) {
    return false;
  }
  *date = name.substr(0, 10);
  return true;
}

std::vector<ArchiveDay> ListArchive(const std::string& archive) {
  std::vector<ArchiveDay> days;
  // A directory that cannot be read sets ec instead of throwing, and then yields no entries.
  std::error_code ec;
  for (const auto& year : fs::directory_iterator(archive, ec)) {
    const std::string name = year.path().filename().string();
    // Only four-digit year directories are looked into. A day file counts only when its date's
    // year matches its directory's.
    if (name.size() != 4 || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    for (const auto& entry : fs::directory_iterator(year.path(), ec)) {
      ArchiveDay day;
      if (entry.is_regular_file() && ArchiveDayDate(entry.path().string(), &day.date) &&
          day.date.compare(0, 4, name) == 0) {
        day.file = entry.path().string();
        days.push_back(std::move(day));
      }
    }
  }
  // Dates are zero-padded strings, so sorting them by text puts them in time order.
  std::sort(days.begin(), days.end(),
            [](const ArchiveDay& a, const ArchiveDay& b) { return a.date < b.date; });
  return days;
}

// A directory is an archive when it has a position file or at least one day file.
bool IsArchive(const std::string& directory) {
  std::error_code ec;
  return fs::is_regular_file(directory + "/" + kPositionFile, ec) ||
         !ListArchive(directory).empty();
}

std::string ArchiveOf(const std::string& day_file) {
  // For archive/YYYY/file this gives the archive; "" when that directory is no archive.
  const fs::path archive = fs::absolute(day_file).parent_path().parent_path();
  return IsArchive(archive.string()) ? archive.string() : "";
}

std::string FormatDigest(const Summary& s, const std::map<std::int64_t, MinuteBin>& minutes,
                         std::uint64_t day_file_size) {
  // The day file's size shares the header's line, as in "light_archive digest 2 12345".
  std::string out(kDigestHeader);
  const auto put = std::back_inserter(out);
  fmt::format_to(put, "{}\n", day_file_size);
  fmt::format_to(put, "count {} {} {} {} {} {} {:.2f} {:.2f}\n", s.count, s.failed, s.saturated,
                 s.unparsed, s.errors, s.centilux, s.min, s.max);
  PutReading(&out, "first", s.first);
  PutReading(&out, "last", s.last);
  fmt::format_to(put, "flags {:d} {:d} {:d} {:d}\n", s.restart_before_first, s.restart_after_last,
                 s.failure_pending, s.beyond_pending);
  fmt::format_to(put, "plants {} {} {} {}\n", s.plant_next.lux_per_umol, s.plant_next.day_lux,
                 s.plant_last.lux_per_umol, s.plant_last.day_lux);
  for (const PlantSetting& p : s.plant_settings) {
    fmt::format_to(put, "plant {} {}\n", p.lux_per_umol, p.day_lux);
  }
  for (const std::int64_t t : s.restarts) fmt::format_to(put, "restart {}\n", t);
  PutSpans(&out, "gap", s.gaps);
  PutSpans(&out, "ahead", s.clock_ahead);
  PutSpans(&out, "back", s.clock_back);
  PutSpans(&out, "zero", s.zero_runs);
  PutSpans(&out, "failed", s.failed_runs);
  for (const auto& [day, r] : s.days) {
    fmt::format_to(put, "day {} {} {} {} {:.2f} {:.2f} {} {} {} {} {} {}\n", day, r.readings,
                   r.failed, r.saturated, r.min, r.max, r.centilux, r.centilux_ms, r.measured_ms,
                   r.lit_ms, r.umol, r.clock_ms);
  }
  // Last, so that a reader that wants no chart stops before them.
  for (const auto& [minute, b] : minutes) {
    fmt::format_to(put, "minute {} {:.2f} {:.2f} {} {}\n", minute, b.min, b.max, b.readings,
                   b.saturated);
  }
  return out;
}

bool ParseDigest(std::string_view text, Summary* s, std::map<std::int64_t, MinuteBin>* minutes,
                 std::uint64_t* day_file_size) {
  // A digest made with another header or version is refused. *s is reset so that nothing left from
  // an earlier fill mixes in.
  if (text.substr(0, kDigestHeader.size()) != kDigestHeader) return false;
  *s = Summary();
  bool ok = true;
  for (std::size_t at = kDigestHeader.size(), end; ok && at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    // Every line must end in a newline, so a digest whose write was cut short fails as a whole.
    if (end == std::string_view::npos) return false;  // cut short
    const std::string_view line = text.substr(at, end - at);
    // The first line after the header holds only the day file's size.
    if (at == kDigestHeader.size()) {
      ok = (Words(line) >> *day_file_size).ok();
      continue;
    }
    Words words(line);
    const std::string_view key = words.Next();
    // A span is pushed even when its line fails, but ok then ends the loop and the parse returns
    // false.
    const auto span = [&](std::vector<Span>* spans) {
      Span sp{};
      ok = (words >> sp.from_ms >> sp.to_ms >> sp.readings).ok();
      spans->push_back(sp);
    };
    const auto reading = [&](Reading* r) {
      ok = (words >> r->time_ms >> r->lux >> r->failed >> r->saturated).ok();
    };
    if (key == "count") {
      ok = (words >> s->count >> s->failed >> s->saturated >> s->unparsed >> s->errors >>
            s->centilux >> s->min >> s->max)
               .ok();
    } else if (key == "first") {
      reading(&s->first);
    } else if (key == "last") {
      reading(&s->last);
    } else if (key == "flags") {
      ok = (words >> s->restart_before_first >> s->restart_after_last >> s->failure_pending >>
            s->beyond_pending)
               .ok();
    } else if (key == "plants") {
      ok = (words >> s->plant_next.lux_per_umol >> s->plant_next.day_lux >>
            s->plant_last.lux_per_umol >> s->plant_last.day_lux)
               .ok();
    } else if (key == "plant") {
      PlantSetting p;
      ok = (words >> p.lux_per_umol >> p.day_lux).ok();
      s->plant_settings.insert(p);
    } else if (key == "restart") {
      std::int64_t t = 0;
      ok = (words >> t).ok();
      s->restarts.push_back(t);
    } else if (key == "gap") {
      span(&s->gaps);
    } else if (key == "ahead") {
      span(&s->clock_ahead);
    } else if (key == "back") {
      span(&s->clock_back);
    } else if (key == "zero") {
      span(&s->zero_runs);
    } else if (key == "failed") {
      span(&s->failed_runs);
    } else if (key == "day") {
      std::int64_t day = 0;
      DayRow r;
      ok = (words >> day >> r.readings >> r.failed >> r.saturated >> r.min >> r.max >> r.centilux >>
            r.centilux_ms >> r.measured_ms >> r.lit_ms >> r.umol >> r.clock_ms)
               .ok() &&
           day > -3000000 && day < 3000000;  // a date of years 0 to 9999
      if (ok) r.date = DayDate(day);
      s->days[day] = r;
    } else if (key == "minute") {
      // Without minutes the parse stops at the first minute line with ok still true. This works
      // because FormatDigest writes minute lines last.
      if (minutes == nullptr) break;
      MinuteBin b{};
      ok = (words >> b.minute >> b.min >> b.max >> b.readings >> b.saturated).ok();
      (*minutes)[b.minute] = b;
    } else {
      // An unknown key fails the whole digest.
      ok = false;
    }
  }
  return ok && Plausible(*s, minutes);
}

bool ReadDigest(const std::string& day_file, Summary* summary,
                std::map<std::int64_t, MinuteBin>* minutes) {
  // The digest holds only while its recorded size equals the day file's current size. A day file
  // that grew or was rewritten makes it stale, and false is returned.
  struct stat info;
  if (stat(day_file.c_str(), &info) != 0) return false;
  std::ifstream in(DigestFile(day_file), std::ios::binary);
  if (!in) return false;
  std::string text;
  if (minutes == nullptr) {
    // Up to the first minute: all that is read then.
    for (std::string line; std::getline(in, line) && line.compare(0, 7, "minute ") != 0;) {
      text += line + "\n";
    }
  } else {
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  std::uint64_t size = 0;
  return ParseDigest(text, summary, minutes, &size) &&
         size == static_cast<std::uint64_t>(info.st_size);
}

std::string FormatPosition(const ArchivePosition& p) {
  // ParsePosition skips this line, since "#" is none of its keys.
  std::string out = "# light_archive: where its last run stopped in the tool's logs\n";
  out += "place " + FormatPlace(p.place) + "\n";
  fmt::format_to(std::back_inserter(out), "last {}\npending {:d} {:d}\nplant {} {}\n",
                 p.last_time_ms, p.failure_pending, p.beyond_pending, p.plant.lux_per_umol,
                 p.plant.day_lux);
  return out;
}

bool ParsePosition(std::string_view text, ArchivePosition* p) {
  bool place = false;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    // The last line may lack its newline.
    end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    Words words(line);
    const std::string_view key = words.Next();
    if (key == "place") {
      // The place text begins after "place ". Its parse decides the result even when other lines
      // follow.
      place = ParsePlace(line.substr(6), &p->place);
    } else if (key == "last" && !(words >> p->last_time_ms).ok()) {
      return false;
    } else if (key == "pending" && !(words >> p->failure_pending >> p->beyond_pending).ok()) {
      return false;
    } else if (key == "plant" && !(words >> p->plant.lux_per_umol >> p->plant.day_lux).ok()) {
      return false;
    }
  }
  return place;
}

bool ReadPosition(const std::string& archive, ArchivePosition* position) {
  std::ifstream in(archive + "/" + kPositionFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // When the file could not be opened, in is false and so the result is false.
  return in && ParsePosition(text.str(), position);
}
