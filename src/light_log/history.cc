/*
 * Gathers the sources of a reading history: archive days, other gzip files and live log families.
 * It replays them into a SummaryBuilder over an inclusive time window. ResolveSources sorts paths
 * into those kinds, and HistoryReader steps through them in that order, one digest or one block
 * per Next call. It uses a day's digest instead of its lines when the whole day is in the window,
 * and lets lines already archived only steer the builder. SummarizeWindow and PlantLightOfWindow
 * drain a reader for one window, and PlantsJson reports two windows: the last 24 hours and
 * yesterday.
 */
#include "light_log/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>

namespace fs = std::filesystem;

// Each path takes the first kind it fits: archive directory, day file, other .gz file, else a log
// file or a directory with one live log. Days are kept once per canonical path, so naming an
// archive and one of its days reads that day once. An unresolvable log path stops everything with
// its error, leaving `sources` partly filled.
bool ResolveSources(const std::vector<std::string>& paths, Sources* sources, std::string* error) {
  std::error_code ec;
  std::set<std::string> seen;
  const auto add_day = [&](const ArchiveDay& day) {
    if (seen.insert(fs::weakly_canonical(day.file, ec).string()).second) {
      sources->days.push_back(day);
    }
  };
  const auto add_archive = [&](const std::string& archive) {
    if (!archive.empty() && std::find(sources->archives.begin(), sources->archives.end(),
                                      archive) == sources->archives.end()) {
      sources->archives.push_back(archive);
    }
  };
  for (const std::string& path : paths) {
    ArchiveDay day;
    if (fs::is_directory(path, ec) && IsArchive(path)) {
      for (const ArchiveDay& d : ListArchive(path)) add_day(d);
      add_archive(fs::absolute(path).lexically_normal().string());
    } else if (fs::is_regular_file(path, ec) && ArchiveDayDate(path, &day.date)) {
      day.file = path;
      add_day(day);
      add_archive(ArchiveOf(path));
    } else if (fs::is_regular_file(path, ec) && path.size() > 3 &&
               path.compare(path.size() - 3, 3, ".gz") == 0) {
      sources->others.push_back(path);
    } else {
      const std::string log_file = FindLogFile(path, error);
      if (log_file.empty()) return false;
      sources->logs.push_back(log_file);
    }
  }
  // Stable, so days of one date from different archives keep the order their paths were given in.
  std::stable_sort(sources->days.begin(), sources->days.end(),
                   [](const ArchiveDay& a, const ArchiveDay& b) { return a.date < b.date; });
  return true;
}

// A failed reading leaves the lux column empty ("T,,failed"); others give lux to two decimals and
// "ok" or "saturated".
void AppendCsvRow(std::string* out, const Reading& r) {
  if (r.failed) {
    fmt::format_to(std::back_inserter(*out), "{},,failed\n", FormatLogTime(r.time_ms));
  } else {
    fmt::format_to(std::back_inserter(*out), "{},{:.2f},{}\n", FormatLogTime(r.time_ms), r.lux,
                   r.saturated ? "saturated" : "ok");
  }
}

// Each day spans start to start + kDayMs - 1; days overlapping [from_ms, to_ms] make up dates_.
// Since days are sorted by date, before_ ends as the index of the latest day wholly before the
// window. With from_ms at noon of D, day D is in dates_ and D-1 is before_.
HistoryReader::HistoryReader(const Sources& sources, SummaryBuilder* builder, Options options)
    : sources_(sources), builder_(builder), options_(std::move(options)) {
  for (std::size_t i = 0; i < sources_.days.size(); ++i) {
    std::int64_t start = 0;
    ParseLogTime(sources_.days[i].date + " 00:00:00", &start);
    if (start + kDayMs - 1 >= options_.from_ms && start <= options_.to_ms) {
      dates_.insert(sources_.days[i].date);
    } else if (start + kDayMs - 1 < options_.from_ms) {
      before_ = i;
    }
  }
}

HistoryReader::~HistoryReader() = default;

// Once an error is set every call returns false. Each true return is one step: a day's digest, a
// block of lines, or a finished file.
bool HistoryReader::Next() {
  if (!error_.empty()) return false;
  if (before_ != SIZE_MAX) {
    // The run that the window starts in may have said how it counts light
    // for plants on a day before it: the day's digest knows.
    Summary digest;
    // Only the digest's plant_next is used; without a readable digest nothing is carried.
    if (ReadDigest(sources_.days[before_].file, &digest, nullptr)) {
      builder_->CarryPlant(digest.plant_next);
    }
    before_ = SIZE_MAX;
  }
  while (day_ < sources_.days.size()) {
    if (NextDay()) return true;
    if (!error_.empty()) return false;
  }
  while (other_ < sources_.others.size()) {
    // A null lines_ means this file is not open yet, so its path is recorded once, before its
    // first block.
    if (lines_ == nullptr) files_.push_back(sources_.others[other_]);
    if (NextLines()) return true;
    if (!error_.empty()) return false;
    ++other_;
  }
  while (log_ < sources_.logs.size()) {
    if (NextLog()) return true;
    if (!error_.empty()) return false;
  }
  return false;
}

// Days outside the window are skipped unopened. A day wholly inside it is taken from its digest in
// one step when lines aren't asked for and the digest fits the day file. Otherwise it is read
// block by block through NextLines; finishing it counts as a step unless an error was set.
bool HistoryReader::NextDay() {
  const ArchiveDay& day = sources_.days[day_];
  if (lines_ == nullptr) {
    if (dates_.count(day.date) == 0) {
      ++day_;
      return false;
    }
    // A day whole in the window is its digest, where the digest says all
    // that is asked.
    std::int64_t start = 0;
    ParseLogTime(day.date + " 00:00:00", &start);
    Summary digest;
    std::map<std::int64_t, MinuteBin> minutes;
    if (!options_.lines && start >= options_.from_ms && start + kDayMs - 1 <= options_.to_ms &&
        ReadDigest(day.file, &digest, options_.minute ? &minutes : nullptr)) {
      builder_->Append(digest);
      for (const auto& entry : minutes) options_.minute(entry.second);
      ++from_digests_;
      ++day_;
      return true;
    }
  }
  if (NextLines()) return true;
  ++day_;
  return error_.empty();
}

// A block of the day file or other file being read, opened first if need be.
bool HistoryReader::NextLines() {
  // Days are all read before other files, so day_ past the last day means other_ names the file.
  const std::string& path =
      day_ < sources_.days.size() ? sources_.days[day_].file : sources_.others[other_];
  if (lines_ == nullptr) {
    lines_ = std::make_unique<LineFile>();
    if (!lines_->Open(path, &error_)) return false;
  }
  // Each line is cut to the part after its last NUL; its offset is not needed.
  if (lines_->Next([this](std::string_view line, std::uint64_t) { builder_->Add(AfterNuls(line)); },
                   &error_)) {
    return true;
  }
  // After a clean end the file counts as cut when text after the last newline, NULs dropped,
  // remains; after an error nothing is counted.
  if (error_.empty()) builder_->AddCut(!AfterNuls(lines_->rest()).empty());
  lines_.reset();
  return false;
}

bool HistoryReader::NextLog() {
  if (logs_ == nullptr) {
    logs_ = std::make_unique<LogFiles>();
    // The logs are opened without syncing. The first archive, in the given order, whose position
    // Find locates in these files marks the archived part: lines ending at or before that place.
    if (!logs_->Open(sources_.logs[log_], false, &error_)) return false;
    // The lines up to an archive's place in these logs are in that archive:
    // those of the days read from it are taken only for what they say of
    // the reading after them.
    archived_ = false;
    for (const std::string& archive : sources_.archives) {
      ArchivePosition position;
      if (!archived_ && ReadPosition(archive, &position) &&
          logs_->Find(position.place, &archived_file_)) {
        archived_ = true;
        archived_end_ = position.place.offset;
      }
    }
    cursor_ = LogFiles::Cursor();
    cut_ = 0;
  }
  const bool more = logs_->ReadNext(
      &cursor_,
      [this](std::string_view text, std::size_t file, std::uint64_t end) {
        const std::string_view line = AfterNuls(text);
        const bool in_archive = archived_ && (file < archived_file_ ||
                                              (file == archived_file_ && end <= archived_end_));
        // Characters 1 to 10 of a line are its date. An archived line of a window day goes only to
        // Follow, since the archive's day already holds it. Any other line is added, including
        // archived ones of days outside the window.
        if (in_archive && line.size() > 11 && dates_.count(std::string(line.substr(1, 10))) > 0) {
          builder_->Follow(line);
        } else {
          builder_->Add(line);
        }
      },
      &error_, &cut_);
  if (more) return true;
  if (!error_.empty()) return false;
  // The count of cut files is passed once per log family, and every path in it is recorded;
  // finishing the family is a step.
  builder_->AddCut(cut_);
  for (std::size_t i = 0; i < logs_->count(); ++i) files_.push_back(logs_->path(i));
  logs_.reset();
  ++log_;
  return true;
}

// Drains a reader over the inclusive window and returns the builder's summary; a source error
// fails it, with the message copied out.
bool SummarizeWindow(const Sources& sources, std::int64_t from_ms, std::int64_t to_ms,
                     Summary* summary, std::string* error) {
  SummaryBuilder builder(from_ms, to_ms);
  builder.KeepReadings(0);
  HistoryReader::Options options;
  options.from_ms = from_ms;
  options.to_ms = to_ms;
  HistoryReader reader(sources, &builder, options);
  while (reader.Next()) {
  }
  if (!reader.error().empty()) {
    *error = reader.error();
    return false;
  }
  *summary = builder.Finish();
  return true;
}

bool PlantLightOfWindow(const Sources& sources, std::int64_t from_ms, std::int64_t to_ms,
                        double lux_per_umol, PlantLight* light, std::string* error) {
  Summary summary;
  if (!SummarizeWindow(sources, from_ms, to_ms, &summary, error)) return false;
  *light = PlantLightOf(DayRows(summary), to_ms - from_ms + 1, lux_per_umol);
  return true;
}

std::string FormatDayLength(std::int64_t ms) {
  // Rounds to the nearest minute: 5,430,000 ms is 90.5 minutes, giving 91 and "1:31".
  const std::int64_t minutes = (ms + 30000) / 60000;
  return fmt::format("{}:{:02d}", minutes / 60, minutes % 60);
}

bool PlantsJson(const Sources& sources, std::int64_t now_ms, double lux_per_umol, std::string* json,
                std::string* error) {
  // yesterday is the first millisecond of the day before now_ms's day; last_24h ends at now_ms and
  // starts kDayMs - 1 earlier. Either window failing fails the call with its error.
  const std::int64_t yesterday = (DayOf(now_ms) - 1) * kDayMs;
  PlantLight last, before;
  if (!PlantLightOfWindow(sources, now_ms - kDayMs + 1, now_ms, lux_per_umol, &last, error) ||
      !PlantLightOfWindow(sources, yesterday, yesterday + kDayMs - 1, lux_per_umol, &before,
                          error)) {
    return false;
  }
  const auto fields = [](const PlantLight& p) {
    // Hours are lit_ms / 3.6e6 with two decimals; missing_s truncates milliseconds to whole
    // seconds.
    return fmt::format(
        R"("dli": {:.2f}, "lower_bound": {}, "day_length": "{}", "day_length_hours": {:.2f}, )"
        R"("day_length_partial": {}, "missing_s": {})",
        p.dli, p.lower_bound, FormatDayLength(p.lit_ms), static_cast<double>(p.lit_ms) / 3.6e6,
        p.partial, p.missing_ms / 1000);
  };
  *json = fmt::format(
      "{{\"last_24h\": {{\"from\": \"{}\", \"to\": \"{}\", {}}}, "
      "\"yesterday\": {{\"date\": \"{}\", {}}}}}\n",
      FormatLogTime(now_ms - kDayMs + 1), FormatLogTime(now_ms), fields(last),
      DayDate(DayOf(yesterday)), fields(before));
  return true;
}
