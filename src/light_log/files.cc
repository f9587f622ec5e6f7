/*
 * Reads the tool's line files and its rotating log family. LineSplitter turns blocks of bytes into
 * whole lines, each tagged with the byte count up to its end; LineFile feeds it from one plain or
 * gzip file, and LogFiles feeds it from x.2.log, x.1.log and x.log as they were at Open. A
 * LogPlace built by PlaceAfter after some line is later matched by Find against a fresh Open's
 * files, by inode, first-line checksum and the checksum of the line before the place, so ReadNext
 * or Read can resume there after the files are renamed. SensorLogDirs and SensorDir map sensor
 * names to the folders holding their logs.
 */
#include "light_log/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

// The last NUL decides, not the first: "ab\0\0cd" gives "cd", and a line with no NUL comes back
// whole.
std::string_view AfterNuls(std::string_view line) {
  const std::size_t nul = line.rfind('\0');
  return nul == std::string_view::npos ? line : line.substr(nul + 1);
}

// fed_ counts every byte ever fed, starting from the constructor's start, so each line's end is
// its offset just past the newline. Feeding "ab\ncd" from 0 hands on "ab" at 3 and keeps "cd";
// feeding "e\n" next hands on "cde" at 7.
void LineSplitter::Feed(const char* data, std::size_t size, const LineFn& line) {
  const char* const end = data + size;
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', end - data));
    if (newline == nullptr) {
      rest_.append(data, end);
      fed_ += end - data;
      return;
    }
    const std::size_t length = newline - data;
    fed_ += length + 1;
    // A line wholly inside this block is passed as a view into the caller's data without copying.
    // A line begun in an earlier block is completed in rest_, which is cleared right after the
    // callback, so the view is good only during the call.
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

// Resets both handles after closing, so a second call, as from the destructor after Next has
// already closed at the end, does nothing.
void LineFile::Close() {
  if (gz_ != nullptr) gzclose(static_cast<gzFile>(gz_));
  if (fd_ >= 0) close(fd_);
  gz_ = nullptr;
  fd_ = -1;
}

// Resetting the splitter keeps a partial last line of an earlier file from being joined to this
// file's first line. The suffix test needs more than three characters, so a path of just ".gz" is
// read as plain.
bool LineFile::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  splitter_ = LineSplitter();
  at_end_ = false;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
    // gzread goes on through every member of the file.
    gzFile in = gzopen(path.c_str(), "rb");
    // When gzopen fails with errno still 0, the message names ENOMEM rather than giving no cause.
    if (in == nullptr) {
      *error = path + ": " + std::strerror(errno != 0 ? errno : ENOMEM);
      return false;
    }
    // zlib allows gzbuffer only before the first read, so it goes here: a 128 KiB inflate buffer.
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

// After an end or a failure the file is closed and each later call returns false at once. Only a
// failed read sets `error`; a clean end leaves it untouched, which is why ReadLines clears it
// first.
bool LineFile::Next(const LineSplitter::LineFn& line, std::string* error) {
  if (at_end_) return false;
  int got;
  if (gz_ != nullptr) {
    gzFile in = static_cast<gzFile>(gz_);
    got = gzread(in, block_.data(), static_cast<unsigned>(block_.size()));
    int status = Z_OK;
    const char* message = gzerror(in, &status);
    // A gzip stream that ends early is reported as cut short rather than with zlib's message. Any
    // error forces got to -1, so the file is closed below like at an end.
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
  // The splitter is not reset here, so rest() still gives the text after the last newline after
  // the file is closed.
  if (got <= 0) {
    at_end_ = true;
    Close();
    return false;
  }
  splitter_.Feed(block_.data(), static_cast<std::size_t>(got), line);
  return true;
}

// `error` is cleared once the file opens, so the result is false only when a block failed to read;
// *rest is empty when the file ends in a newline.
bool ReadLines(const std::string& path, const LineSplitter::LineFn& line, std::string* rest,
               std::string* error) {
  LineFile file;
  if (!file.Open(path, error)) return false;
  error->clear();
  while (file.Next(line, error)) {
  }
  *rest = file.rest();
  return error->empty();
}

// Puts n between stem and extension in the same directory: "/var/log/light_test.log" with 2 gives
// "/var/log/light_test.2.log".
std::string RotatedLogName(const std::string& log_file, int n) {
  const fs::path path(log_file);
  return (path.parent_path() /
          (path.stem().string() + "." + std::to_string(n) + path.extension().string()))
      .string();
}

// Only names that are regular files now are kept, still in age order, so a missing x.2.log just
// shortens the list.
std::vector<std::string> LogFamily(const std::string& log_file) {
  std::vector<std::string> family;
  for (const std::string& name :
       {RotatedLogName(log_file, 2), RotatedLogName(log_file, 1), log_file}) {
    if (fs::is_regular_file(name)) family.push_back(name);
  }
  return family;
}

// A regular file is taken as is. In a directory, only *.log files without a numeric suffix count:
// "light_test.log" does, "light_test.1.log" does not. Listing errors go into ec rather than
// throwing, so an unreadable directory looks empty.
std::string FindLogFile(const std::string& path, std::string* error) {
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
    // For "light_test.1.log" the stem is "light_test.1", whose extension ".1" is a dot then digits
    // only; ".", or ".a1", is not a rotation number.
    const bool rotated =
        stem_extension.size() > 1 && std::all_of(stem_extension.begin() + 1, stem_extension.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
    if (!rotated) live.push_back(entry.path().string());
  }
  if (live.size() == 1) return live[0];
  // Sorting makes the example in the error the first file by name, not by directory order.
  std::sort(live.begin(), live.end());
  *error = live.empty() ? path + ": no log file (*.log) here"
                        : path + ": several log files here; name one of them, e.g. " + live[0];
  return "";
}

std::vector<SensorLogDir> SensorLogDirs(const std::string& logs) {
  std::vector<SensorLogDir> sensors;
  std::ifstream listed(logs + "/sensors");
  // Lines without two words are skipped; a missing "sensors" file gives no listed sensors, leaving
  // the unnamed first one and any folders found below.
  for (std::string line; std::getline(listed, line);) {
    std::istringstream words(line);
    std::string name, folder;
    if (!(words >> name >> folder)) continue;
    sensors.push_back({name, folder == "." ? "" : folder});
  }
  // A folder of the tool's log, or of an archive of one.
  std::error_code ec;
  // A folder counts when it has the tool's log or an archive's position file; a failed check lands
  // in ec and reads as absent.
  const auto holds = [&](const std::string& folder) {
    const fs::path path = fs::path(logs) / folder;
    return fs::exists(path / "light_test.log", ec) || fs::exists(path / "position", ec);
  };
  // A sensor named but never found has no folder yet: nothing to read.
  sensors.erase(std::remove_if(sensors.begin(), sensors.end(),
                               [&](const SensorLogDir& s) {
                                 // Folders with a '/' or equal to ".." are dropped, so no entry
                                 // points outside `logs`, as are folders holding no logs yet.
                                 return !s.folder.empty() &&
                                        (s.folder.find('/') != std::string::npos ||
                                         s.folder == ".." || !holds(s.folder));
                               }),
                sensors.end());
  const auto known = [&sensors](const std::string& folder) {
    return std::any_of(sensors.begin(), sensors.end(),
                       [&folder](const SensorLogDir& s) { return s.folder == folder; });
  };
  // With no listed sensor in `logs` itself, an unnamed entry for it goes first.
  if (!known("")) sensors.insert(sensors.begin(), {"", ""});
  std::vector<std::string> earlier;
  // Subfolders holding logs but absent from the list are sensors no longer listed; each is named
  // after its folder and added in name order after the listed ones.
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    const std::string folder = entry.path().filename().string();
    if (entry.is_directory() && holds(folder) && !known(folder)) {
      earlier.push_back(folder);
    }
  }
  std::sort(earlier.begin(), earlier.end());
  for (const std::string& folder : earlier) sensors.push_back({folder, folder});
  return sensors;
}

// A match gives `base` joined with the folder, so `base` may be an archive laid out like `logs`.
// An unmatched empty name falls back to `base`; any other fails, e.g. "no sensor 'x' in L
// (sensors: a, b)".
std::string SensorDir(const std::string& base, const std::string& logs, const std::string& name,
                      std::string* error) {
  std::string names;
  for (const SensorLogDir& sensor : SensorLogDirs(logs)) {
    if (sensor.name == name) return sensor.folder.empty() ? base : base + "/" + sensor.folder;
    if (!sensor.name.empty()) names += (names.empty() ? "" : ", ") + sensor.name;
  }
  if (name.empty()) return base;
  *error =
      "no sensor '" + name + "' in " + logs + (names.empty() ? "" : " (sensors: " + names + ")");
  return "";
}

namespace {

// A first line longer than this is no line of the tool's: such a file is
// never taken for one already read.
constexpr std::size_t kFirstLineLimit = 1 << 16;

// zlib's CRC-32 from initial value 0, narrowed from zlib's unsigned long, which holds a 32-bit
// value.
std::uint32_t Crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

// Checksums as eight hex digits and the rest in decimal, the form ParsePlace reads back.
std::string FormatPlace(const LogPlace& p) {
  return fmt::format("{} {:08x} {} {} {:08x} {}", p.inode, p.first_crc, p.first_length, p.offset,
                     p.line_crc, p.line_length);
}

// The copy supplies the NUL terminator sscanf needs. The trailing %c matches only a non-blank
// character after the sixth field, raising the count to 7, so anything but whitespace after the
// fields fails, as do fewer than six. Fields read before a failure are still written into *p.
bool ParsePlace(std::string_view text, LogPlace* p) {
  const std::string copy(text);
  char rest = 0;
  return std::sscanf(copy.c_str(),
                     "%" SCNu64 " %" SCNx32 " %" SCNu64 " %" SCNu64 " %" SCNx32 " %" SCNu64 " %c",
                     &p->inode, &p->first_crc, &p->first_length, &p->offset, &p->line_crc,
                     &p->line_length, &rest) == 6;
}

LogFiles::~LogFiles() { Close(); }

void LogFiles::Close() {
  for (File& f : files_) close(f.fd);
  files_.clear();
}

// Each attempt opens whichever of the three names exist, oldest first, then stats the names again.
// If one appeared, vanished or now has another inode, a rotation ran in between, so everything is
// reopened after 20 ms; after 50 attempts, about a second of sleeping, it fails.
bool LogFiles::Open(const std::string& log_file, bool durable, std::string* error) {
  const std::string names[] = {RotatedLogName(log_file, 2), RotatedLogName(log_file, 1), log_file};
  for (int attempt = 0; attempt < 50; ++attempt) {
    Close();
    for (const std::string& name : names) {
      File f;
      f.path = name;
      f.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      // A missing name is skipped; any other failure to open or stat closes all files and fails.
      if (f.fd < 0 && errno == ENOENT) continue;
      struct stat info;
      if (f.fd < 0 || fstat(f.fd, &info) != 0) {
        *error = name + ": " + std::strerror(errno);
        if (f.fd >= 0) close(f.fd);
        Close();
        return false;
      }
      f.inode = info.st_ino;
      f.size = static_cast<std::uint64_t>(info.st_size);
      // Whatever the size was, that much is on the disk once this returns.
      if (durable) fdatasync(f.fd);
      // The first line is sought only in the first 64 KiB. A short read, no newline in that span,
      // or an empty file leaves has_first false, and Find never matches such a file.
      std::string first(std::min<std::uint64_t>(f.size, kFirstLineLimit), '\0');
      const ssize_t got = pread(f.fd, first.data(), first.size(), 0);
      const std::size_t newline = first.find('\n');
      if (got == static_cast<ssize_t>(first.size()) && newline != std::string::npos) {
        f.has_first = true;
        f.first_crc = Crc(std::string_view(first).substr(0, newline));
        f.first_length = newline;
      }
      files_.push_back(std::move(f));
    }
    // The same files under the same names still: no rotation came in between.
    bool same = true;
    // `opened` walks files_ in step with the names, so a name counts as opened only when the next
    // opened file has it. Example: if x.1.log appears after the first pass, `exists` is true but
    // `was` is false.
    std::size_t opened = 0;
    for (const std::string& name : names) {
      struct stat info;
      const bool exists = stat(name.c_str(), &info) == 0;
      const bool was = opened < files_.size() && files_[opened].path == name;
      if (exists != was || (was && files_[opened].inode != info.st_ino)) same = false;
      opened += was;
    }
    if (same) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Close();
  *error = log_file + ": the logs kept rotating while they were being opened";
  return false;
}

// A file is read only when its inode, first-line checksum and length all match and the offset fits
// the file with room for the line before it; the second guard also keeps the subtraction below
// from wrapping. Then the line_length+1 bytes ending at the offset must end in a newline, and the
// rest must match line_crc. With offset 120 and line_length 19, bytes 100 to 119 are read. The
// first file that passes is returned.
bool LogFiles::Find(const LogPlace& place, std::size_t* file) const {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const File& f = files_[i];
    if (f.inode != place.inode || !f.has_first || f.first_crc != place.first_crc ||
        f.first_length != place.first_length || place.offset > f.size ||
        place.offset < place.line_length + 1) {
      continue;
    }
    std::string line(place.line_length + 1, '\0');
    const off_t at = static_cast<off_t>(place.offset - line.size());
    if (pread(f.fd, line.data(), line.size(), at) == static_cast<ssize_t>(line.size()) &&
        line.back() == '\n' &&
        Crc(std::string_view(line).substr(0, place.line_length)) == place.line_crc) {
      *file = i;
      return true;
    }
  }
  return false;
}

// A fresh cursor at (file, offset) is drained through ReadNext. `error` is cleared first, so the
// result is false only when a read failed.
bool LogFiles::Read(std::size_t file, std::uint64_t offset, const LineFn& line, std::string* error,
                    std::size_t* cut) const {
  Cursor cursor;
  cursor.file = file;
  cursor.at = offset;
  error->clear();
  while (ReadNext(&cursor, line, error, cut)) {
  }
  return error->empty();
}

// Returns after each block, so the caller can act between blocks. Each line is handed on with its
// file index and the offset just past its newline.
bool LogFiles::ReadNext(Cursor* cursor, const LineFn& line, std::string* error,
                        std::size_t* cut) const {
  while (cursor->file < files_.size()) {
    const File& f = files_[cursor->file];
    const std::size_t i = cursor->file;
    if (!cursor->started) {
      // The splitter counts from the cursor's offset, so the ends it hands on are offsets in the
      // file, as PlaceAfter and Find need.
      cursor->splitter = LineSplitter(cursor->at);
      cursor->started = true;
    }
    // A file is read only up to the size taken at Open, so lines written later wait for the next
    // Open. Leftover text after the last newline, once NULs are dropped, counts the file as cut.
    // The next file gets a new splitter, so that text is never joined to its first line.
    if (cursor->at >= f.size) {
      if (cut != nullptr) *cut += !AfterNuls(cursor->splitter.rest()).empty();
      ++cursor->file;
      cursor->at = 0;
      cursor->started = false;
      continue;
    }
    cursor->block.resize(1 << 16);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(cursor->block.size(), f.size - cursor->at));
    const ssize_t got = pread(f.fd, cursor->block.data(), want, static_cast<off_t>(cursor->at));
    // A zero read before the recorded size means the file shrank. Either way the cursor moves past
    // the last file, so later calls return false.
    if (got <= 0) {
      *error = f.path + ": " + (got < 0 ? std::strerror(errno) : "shorter than it was");
      cursor->file = files_.size();
      return false;
    }
    cursor->splitter.Feed(cursor->block.data(), static_cast<std::size_t>(got),
                          [&](std::string_view text, std::uint64_t end) { line(text, i, end); });
    cursor->at += static_cast<std::uint64_t>(got);
    return true;
  }
  return false;
}

// Find checks the bytes just before `end`, so `line` must be exactly the text as read there,
// before any AfterNuls.
LogPlace LogFiles::PlaceAfter(std::size_t file, std::uint64_t end, std::string_view line) const {
  const File& f = files_[file];
  LogPlace place;
  place.inode = f.inode;
  place.first_crc = f.first_crc;
  place.first_length = f.first_length;
  place.offset = end;
  place.line_crc = Crc(line);
  place.line_length = line.size();
  return place;
}
