#include "archiver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "light_log/line.h"
#include "light_log/summary.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCommitFile = ".commit";
constexpr const char* kNewSuffix = ".new";
// Days whose gzip member is under way at once; one more finishes the
// member of the one that was added to longest ago.
constexpr std::size_t kOpenMembers = 16;
constexpr std::uint64_t kMiB = 1 << 20;
// Digests of an older version made anew in one run, newest day first: a
// year's take a small board about half a day of hourly runs.
constexpr std::size_t kRemadePerRun = 31;

int Fail(const std::string& message) {
  std::fprintf(stderr, "light_archive: %s\n", message.c_str());
  return 1;
}

// Today's local date, and the date `days` before a date.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
  return date;
}

std::string DaysBefore(const std::string& date, std::int64_t days) {
  std::int64_t ms = 0;
  ParseLogTime(date + " 00:00:00", &ms);
  return DayDate(DayOf(ms) - days);
}

std::string Size(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

bool SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return synced;
}

// Writes `parts` one after the other into a new file at `path`, on the disk
// when it returns; `copy_from` (if not empty) first.
bool WriteNewFile(const std::string& path, const std::string& copy_from,
                  const std::vector<const std::string*>& parts, std::string* error) {
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = out >= 0;
  const auto put = [&](const char* data, std::size_t size) {
    while (ok && size > 0) {
      const ssize_t n = write(out, data, size);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      data += ok ? n : 0;
      size -= ok ? static_cast<std::size_t>(n) : 0;
    }
  };
  if (ok && !copy_from.empty()) {
    const int in = open(copy_from.c_str(), O_RDONLY | O_CLOEXEC);
    ok = in >= 0;
    char block[1 << 16];
    ssize_t got = 0;
    while (ok && (got = read(in, block, sizeof(block))) > 0)
      put(block, static_cast<std::size_t>(got));
    ok = ok && got == 0;
    if (in >= 0) close(in);
  }
  for (const std::string* part : parts) put(part->data(), part->size());
  ok = ok && fsync(out) == 0;
  if (!ok) *error = path + ": " + std::strerror(errno);
  if (out >= 0 && close(out) != 0 && ok) {
    *error = path + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) unlink(path.c_str());
  return ok;
}

// Where a file is written before it replaces `target`: beside it, hidden.
std::string ScratchOf(const std::string& target) {
  const fs::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + kNewSuffix)).string();
}

// The summary and minutes of a day file's lines, read after `before` (what
// the day before said of the first reading, when its digest is at hand);
// false, with `error` set, when the file could not be read whole (the
// summary is then of what could be).
bool SummaryOfLines(const std::string& file, const Summary& before, Summary* summary,
                    std::map<std::int64_t, MinuteBin>* minutes, std::string* error) {
  SummaryBuilder lines;
  lines.Carry(before.failure_pending, before.beyond_pending, before.plant_next);
  lines.KeepReadings(0);
  lines.OnReading([minutes](const Reading& r) { AddToMinutes(minutes, r); });
  std::string rest;
  const bool whole = ReadLines(
      file, [&](std::string_view line, std::uint64_t) { lines.Add(line); }, &rest, error);
  *summary = lines.summary();
  return whole;
}

}  // namespace

// What this run adds to one day's file: a gzip member of its new lines (or
// several), and their summary and minutes.
struct Archiver::Day {
  std::string members;
  z_stream deflater{};
  bool deflating = false;
  std::uint64_t touched = 0;  // when a line was last added (for kOpenMembers)
  std::size_t lines = 0;
  SummaryBuilder builder;
  std::map<std::int64_t, MinuteBin> minutes;
  std::string digest;

  Day() {
    builder.KeepReadings(0);
    builder.OnReading([this](const Reading& r) { AddToMinutes(&minutes, r); });
  }
  ~Day() {
    if (deflating) deflateEnd(&deflater);
  }
  Day(const Day&) = delete;
  Day& operator=(const Day&) = delete;

  // Compresses `size` bytes into the member under way; with Z_FINISH ends it.
  void Deflate(const char* data, std::size_t size, int flush) {
    if (!deflating) {
      // gzip (window bits 15 + 16) at the best compression: the files stay
      // for years on a small card, and are written once an hour.
      deflateInit2(&deflater, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
      deflating = true;
    }
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    deflater.avail_in = static_cast<uInt>(size);
    char out[1 << 15];
    int status;
    do {
      deflater.next_out = reinterpret_cast<Bytef*>(out);
      deflater.avail_out = sizeof(out);
      status = deflate(&deflater, flush);
      members.append(out, sizeof(out) - deflater.avail_out);
    } while (deflater.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    if (flush == Z_FINISH) {
      deflateEnd(&deflater);
      deflating = false;
    }
  }
};

Archiver::Archiver(std::string logs, std::string archive, ArchiveSettings settings)
    : logs_(std::move(logs)), archive_(std::move(archive)), settings_(settings) {}

Archiver::~Archiver() = default;

bool Archiver::Recover(std::string* error) {
  const std::string commit = archive_ + "/" + kCommitFile;
  std::ifstream in(commit);
  if (in) {
    // The run that wrote it was killed while it replaced the files: finish.
    std::string line;
    std::vector<std::string> directories;
    while (std::getline(in, line)) {
      if (line.rfind("replace ", 0) != 0) continue;
      const std::string target = archive_ + "/" + line.substr(8);
      const std::string scratch = ScratchOf(target);
      if (access(scratch.c_str(), F_OK) == 0 && rename(scratch.c_str(), target.c_str()) != 0) {
        *error = target + ": " + std::strerror(errno);
        return false;
      }
      directories.push_back(fs::path(target).parent_path().string());
    }
    for (const std::string& directory : directories) SyncDirectory(directory);
    if (rename(commit.c_str(), (archive_ + "/" + kPositionFile).c_str()) != 0) {
      *error = commit + ": " + std::strerror(errno);
      return false;
    }
    SyncDirectory(archive_);
    if (!committing_) std::printf("Finished the last run, stopped after it had committed.\n");
  }
  // Scratch files of a run killed before it committed.
  std::error_code ec;
  std::vector<fs::path> scratch;
  for (const auto& entry : fs::recursive_directory_iterator(archive_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, kNewSuffix) == 0) {
      scratch.push_back(entry.path());
    }
  }
  for (const fs::path& path : scratch) fs::remove(path, ec);
  return true;
}

void Archiver::RemoveOldDays() {
  if (settings_.keep_days < 0) return;
  oldest_kept_ = DaysBefore(Today(), settings_.keep_days);
  std::vector<std::string> dates;
  std::error_code ec;
  for (const ArchiveDay& day : ListArchive(archive_)) {
    if (day.date >= oldest_kept_) break;
    fs::remove(DigestFile(day.file), ec);
    if (fs::remove(day.file, ec)) dates.push_back(day.date);
    fs::remove(fs::path(day.file).parent_path(), ec);  // once it is empty
  }
  if (dates.empty()) return;
  removed_ = "Removed " + std::to_string(dates.size()) + " day file" +
             (dates.size() == 1 ? "" : "s") + " older than " + std::to_string(settings_.keep_days) +
             " days (keep_days): " + dates.front() +
             (dates.size() > 1 ? " to " + dates.back() : "") + ".";
}

void Archiver::AddLine(std::string_view line) {
  const std::string date(line.substr(1, 10));
  if (!oldest_kept_.empty() && date < oldest_kept_) {
    ++too_old_;
    return;
  }
  std::unique_ptr<Day>& day = days_[date];
  if (!day) day = std::make_unique<Day>();
  if (!day->deflating) {
    // A member begins: the one that went longest without a line ends.
    std::vector<Day*> open;
    for (auto& entry : days_) {
      if (entry.second->deflating) open.push_back(entry.second.get());
    }
    if (open.size() >= kOpenMembers) {
      (*std::min_element(open.begin(), open.end(), [](Day* a, Day* b) {
        return a->touched < b->touched;
      }))->Deflate(nullptr, 0, Z_FINISH);
    }
  }
  day->Deflate(line.data(), line.size(), Z_NO_FLUSH);
  day->Deflate("\n", 1, Z_NO_FLUSH);
  day->touched = ++added_;
  ++day->lines;
  // What the line before it in the logs (whatever its date) said of it.
  day->builder.Carry(position_.failure_pending, position_.beyond_pending, position_.plant);
  day->builder.Add(line);
  position_.failure_pending = day->builder.summary().failure_pending;
  position_.beyond_pending = day->builder.summary().beyond_pending;
  position_.plant = day->builder.summary().plant_next;
  ParseLogTime(line.substr(1, 23), &position_.last_time_ms);
}

bool Archiver::Take(std::string* error) {
  const std::string log_file = FindLogFile(logs_, error);
  if (log_file.empty()) {
    // A directory without a log file yet: nothing to do.
    no_log_ = fs::is_directory(logs_);
    return no_log_;
  }
  if (!files_.Open(log_file, true, error)) return false;
  std::size_t file = 0;
  std::uint64_t offset = 0;
  const bool found = had_position_ && files_.Find(position_.place, &file);
  if (found) offset = position_.place.offset;
  const std::int64_t last_before = position_.last_time_ms;
  bool took = false;
  std::size_t last_file = 0;
  std::uint64_t last_end = 0;
  std::string last_line;
  const bool read = files_.Read(
      file, offset,
      [&](std::string_view text, std::size_t in_file, std::uint64_t end) {
        // A whole line after a power cut's NULs is the tool's next line.
        const std::string_view line = AfterNuls(text);
        if (IsFileLogLine(line)) {
          if (!took) ParseLogTime(line.substr(1, 23), &first_taken_ms_);
          took = true;
          AddLine(line);
        } else if (!line.empty()) {
          ++foreign_;
        }
        last_file = in_file;
        last_end = end;
        last_line.assign(text);
        moved_ = true;
      },
      error);
  if (!read) return false;
  if (moved_) position_.place = files_.PlaceAfter(last_file, last_end, last_line);
  // The place is in none of the files: lines after it left the logs before
  // a run could take them.
  hole_ = had_position_ && !found && took;
  hole_from_ms_ = last_before;
  return true;
}

bool Archiver::Commit(std::string* error) {
  struct Replacement {
    std::string target;
    std::string copy_from;  // the file it replaces, whose bytes come first
    const std::string* text;
  };
  std::vector<Replacement> replacements;
  std::uint64_t need = 0;
  for (auto& [date, day] : days_) {
    if (day->deflating) day->Deflate(nullptr, 0, Z_FINISH);
    const std::string file = ArchiveDayFile(archive_, date);
    struct stat info;
    const bool exists = stat(file.c_str(), &info) == 0;
    const std::uint64_t old_size = exists ? static_cast<std::uint64_t>(info.st_size) : 0;
    Summary summary;
    std::map<std::int64_t, MinuteBin> minutes;
    if (exists && !ReadDigest(file, &summary, &minutes)) {
      // A day file without its digest (copied, or from an older archive):
      // made again from its lines.
      std::string unread;
      if (!SummaryOfLines(file, Summary(), &summary, &minutes, &unread)) {
        std::printf("%s: its digest is made of what could be read of it.\n", unread.c_str());
      }
    }
    JoinSummary(&summary, day->builder.summary(), SummaryBuilder::kDefaultGapMs);
    for (const auto& entry : day->minutes) MergeMinute(&minutes, entry.second);
    day->digest = FormatDigest(summary, minutes, old_size + day->members.size());
    replacements.push_back({file, exists ? file : "", &day->members});
    replacements.push_back({DigestFile(file), "", &day->digest});
    need += old_size + day->members.size() + day->digest.size();
  }
  // The commit names what it replaces and, first, the new position.
  std::string commit = FormatPosition(position_);
  for (const Replacement& r : replacements) {
    commit += "replace " + r.target.substr(archive_.size() + 1) + "\n";
  }
  need += commit.size();

  struct statvfs room;
  if (statvfs(archive_.c_str(), &room) != 0) {
    *error = archive_ + ": " + std::strerror(errno);
    return false;
  }
  const std::uint64_t free = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
  if (free < need + settings_.min_free_mib * kMiB) {
    *error = "not enough room in " + archive_ + ": this run needs " + Size(need) + " and " +
             std::to_string(settings_.min_free_mib) + " MiB must stay free (min_free_mib), but " +
             Size(free) + " are free. Nothing was archived; the next run with room takes these " +
             "lines from the logs while they still hold them.";
    return false;
  }

  std::vector<std::string> written;
  const auto undo = [&] {
    for (const std::string& path : written) unlink(path.c_str());
    return false;
  };
  std::error_code ec;
  for (const Replacement& r : replacements) {
    const std::string directory = fs::path(r.target).parent_path().string();
    if (!fs::create_directories(directory, ec) && ec) {
      *error = directory + ": " + ec.message();
      return undo();
    }
    const std::string scratch = ScratchOf(r.target);
    if (!WriteNewFile(scratch, r.copy_from, {r.text}, error)) return undo();
    written.push_back(scratch);
  }
  SyncDirectory(archive_);  // a new year's directory
  const std::string commit_file = archive_ + "/" + kCommitFile;
  if (!WriteNewFile(ScratchOf(commit_file), "", {&commit}, error)) return undo();
  written.push_back(ScratchOf(commit_file));
  if (rename(ScratchOf(commit_file).c_str(), commit_file.c_str()) != 0) {
    *error = commit_file + ": " + std::strerror(errno);
    return undo();
  }
  SyncDirectory(archive_);
  // Committed: what follows, the next run finishes if this one cannot.
  committing_ = true;
  return Recover(error);
}

void Archiver::RemakeDigests() {
  const std::vector<ArchiveDay> days = ListArchive(archive_);
  // The newest kRemadePerRun that need it, then made oldest first: each day
  // takes what the day before it said of its first readings.
  std::vector<std::size_t> due;
  std::size_t left = 0;
  for (std::size_t i = days.size(); i-- > 0;) {
    Summary current;
    if (ReadDigest(days[i].file, &current, nullptr)) continue;
    (due.size() < kRemadePerRun ? due.push_back(i) : void(++left));
  }
  std::size_t remade = 0;
  for (auto at = due.rbegin(); at != due.rend(); ++at) {
    const ArchiveDay* day = &days[*at];
    Summary before, summary;
    if (*at > 0) ReadDigest(days[*at - 1].file, &before, nullptr);
    std::map<std::int64_t, MinuteBin> minutes;
    std::string error;
    struct stat info;
    if (stat(day->file.c_str(), &info) != 0 ||
        !SummaryOfLines(day->file, before, &summary, &minutes, &error)) {
      continue;  // a day file that cannot be read whole is read from its lines each time
    }
    const std::string digest =
        FormatDigest(summary, minutes, static_cast<std::uint64_t>(info.st_size));
    const std::string target = DigestFile(day->file);
    if (!WriteNewFile(ScratchOf(target), "", {&digest}, &error) ||
        rename(ScratchOf(target).c_str(), target.c_str()) != 0) {
      unlink(ScratchOf(target).c_str());
      break;  // no room: the next run goes on
    }
    SyncDirectory(fs::path(target).parent_path().string());
    ++remade;
  }
  if (remade > 0) {
    std::printf("Made the digests of %zu day%s anew, for the light for plants%s.\n", remade,
                remade == 1 ? "" : "s",
                left > 0 ? (", " + std::to_string(left) + " more at the next runs").c_str() : "");
  }
}

void Archiver::Say() const {
  if (hole_) {
    std::printf(
        "The archive has a hole %s%s to %s: the logs no longer held the lines logged in between "
        "when this run came (runs must come before the tool's three log files rotate away).\n",
        hole_from_ms_ != 0 ? "from " : "before ",
        hole_from_ms_ != 0 ? FormatLogTime(hole_from_ms_).c_str() : "",
        FormatLogTime(first_taken_ms_).c_str());
  }
  std::size_t listed = 0, took = 0;
  for (const auto& [date, day] : days_) took += day->lines;
  std::string line = "Took " + std::to_string(took) + (took == 1 ? " line" : " lines");
  for (const auto& [date, day] : days_) {
    if (++listed > 5) {
      line += ", and " + std::to_string(days_.size() - 5) + " more days";
      break;
    }
    line += (listed == 1 ? " into " : ", ") + date + " (" + std::to_string(day->lines) + ")";
  }
  if (foreign_ > 0) {
    line += "; left out " + std::to_string(foreign_) +
            (foreign_ == 1 ? " line that is" : " lines that are") + " not the tool's";
  }
  if (too_old_ > 0) {
    line += "; " + std::to_string(too_old_) + (too_old_ == 1 ? " line" : " lines") +
            " dated before " + oldest_kept_ + " not kept (keep_days)";
  }
  std::printf("%s.\n", line.c_str());
  if (!removed_.empty()) std::printf("%s\n", removed_.c_str());
}

int Archiver::Run() {
  std::error_code ec;
  fs::create_directories(archive_, ec);
  if (ec) return Fail(archive_ + ": " + ec.message());
  // One run at a time on an archive: another waits for it.
  const std::string lock_file = archive_ + "/.lock";
  const int lock = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) return Fail(lock_file + ": " + std::strerror(errno));
  std::string error;
  if (!Recover(&error)) return Fail(error);
  RemoveOldDays();
  const std::string position_file = archive_ + "/" + kPositionFile;
  had_position_ = ReadPosition(archive_, &position_);
  if (!had_position_ && fs::exists(position_file, ec)) {
    // Starting from the oldest line would archive lines a second time.
    return Fail(position_file + " cannot be read: move it away, and the next run archives " +
                "every line the logs hold (some may then be in the archive twice).");
  }
  if (!Take(&error)) return Fail(error);
  if (!moved_) {
    std::printf(no_log_ ? "Nothing to archive yet: no log file in %s.\n"
                        : "Took no lines: nothing new in %s since the last run.\n",
                logs_.c_str());
    if (!removed_.empty()) std::printf("%s\n", removed_.c_str());
    RemakeDigests();
    return 0;
  }
  if (!Commit(&error)) {
    if (!removed_.empty()) std::printf("%s\n", removed_.c_str());
    return Fail(error);
  }
  Say();
  RemakeDigests();
  return 0;
}
