/*
 * Opens the tool's log and its rotated siblings 2 and 1 as one consistent snapshot, oldest first,
 * and reads them in order in 64 KiB blocks through a LineSplitter that hands each whole line to a
 * callback with its file index and end. A reader's stopping point is kept as a LogPlace.
 * PlaceAfter records it after a line, FormatPlace and ParsePlace turn it to and from text, and
 * Find looks for the file that still holds it by inode, by first-line checksum and by the checksum
 * of the line just before the offset. File indices count into the snapshot that the last Open
 * made.
 */
#include "light_log/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "light_log/light_log.h"

namespace {

// A first line longer than this is no line of the tool's: such a file is
// never taken for one already read.
constexpr std::size_t kFirstLineLimit = 1 << 16;

std::uint32_t Crc(std::string_view bytes) {
  // zlib's crc32 seeded with 0, the same for first lines and for stopping lines.
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

}  // namespace

std::string FormatPlace(const LogPlace& p) {
  // Six numbers fit in 160 characters, e.g. "123 1a2b3c4d 40 4096 5e6f7a8b 57".
  char text[160];
  std::snprintf(text, sizeof(text),
                "%" PRIu64 " %08" PRIx32 " %" PRIu64 " %" PRIu64 " %08" PRIx32 " %" PRIu64, p.inode,
                p.first_crc, p.first_length, p.offset, p.line_crc, p.line_length);
  return text;
}

bool ParsePlace(std::string_view text, LogPlace* p) {
  const std::string copy(text);
  char rest = 0;
  // The trailing %c catches any text after the six fields: exactly 6 conversions means nothing
  // followed but whitespace.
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

bool LogFiles::Open(const std::string& log_file, bool durable, std::string* error) {
  // Oldest first, so reading the files in order reads lines in the order they were logged.
  const std::string names[] = {RotatedLogName(log_file, 2), RotatedLogName(log_file, 1), log_file};
  // Up to 50 tries, 20 ms apart, before giving up on a rotation.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Close();
    for (const std::string& name : names) {
      File f;
      f.path = name;
      f.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      // A name that does not exist is skipped; any other failure closes everything and reports the
      // name.
      if (f.fd < 0 && errno == ENOENT) continue;
      struct stat info;
      if (f.fd < 0 || fstat(f.fd, &info) != 0) {
        *error = name + ": " + std::strerror(errno);
        if (f.fd >= 0) close(f.fd);
        Close();
        return false;
      }
      f.inode = info.st_ino;
      // The size is fixed here, and lines appended later lie beyond what Read and ReadNext read.
      f.size = static_cast<std::uint64_t>(info.st_size);
      // Whatever the size was, that much is on the disk once this returns.
      if (durable) fdatasync(f.fd);
      // A short read or no newline in the first 64 KiB leaves has_first false, and Find never
      // matches such a file.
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
    std::size_t opened = 0;
    // `opened` advances only past names that were opened, pairing each name with its File; a name
    // that appeared, vanished or changed inode since means a rotation, so everything is reopened.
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

bool LogFiles::Find(const LogPlace& place, std::size_t* file) const {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const File& f = files_[i];
    if (f.inode != place.inode || !f.has_first || f.first_crc != place.first_crc ||
        f.first_length != place.first_length || place.offset > f.size ||
        place.offset < place.line_length + 1) {
      continue;
    }
    // The stored line plus its newline, which must end exactly at the place's offset.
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

bool LogFiles::Read(std::size_t file, std::uint64_t offset, const LineFn& line, std::string* error,
                    std::size_t* cut) const {
  Cursor cursor;
  cursor.file = file;
  cursor.at = offset;
  error->clear();
  while (ReadNext(&cursor, line, error, cut)) {
  }
  // ReadNext stops both at the end and on failure; only an empty error tells the end apart.
  return error->empty();
}

bool LogFiles::ReadNext(Cursor* cursor, const LineFn& line, std::string* error,
                        std::size_t* cut) const {
  while (cursor->file < files_.size()) {
    const File& f = files_[cursor->file];
    const std::size_t i = cursor->file;
    if (!cursor->started) {
      cursor->splitter = LineSplitter(cursor->at);
      cursor->started = true;
    }
    if (cursor->at >= f.size) {
      // Text left in the splitter at a file's end, once past any NULs, is a line without its
      // newline; it is counted once for that file.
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
    // A return of 0 means the file shrank below the size it had at Open.
    if (got <= 0) {
      *error = f.path + ": " + (got < 0 ? std::strerror(errno) : "shorter than it was");
      // Moves past the last file so that later calls return false at once.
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
