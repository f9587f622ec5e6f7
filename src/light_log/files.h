#ifndef LIGHT_TEST_SRC_LIGHT_LOG_FILES_H_
#define LIGHT_TEST_SRC_LIGHT_LOG_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Files of lines, and the tool's log file with its rotated siblings: bytes
// split into whole lines, plain and gzip files read a block at a time, the
// names the tool gives its rotated files, and the place a reader of them
// stopped at, which outlives their renaming.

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

// Where a reader of the tool's logs stopped: just after a whole line of one
// of its files. The tool renames its files as it rotates them, so the file
// is known by its inode and its first line, not by its name; the line
// before the place is checked too, so that a new file that got an old one's
// inode is never taken for it.
struct LogPlace {
  std::uint64_t inode = 0;  // 0: nothing read yet
  std::uint32_t first_crc = 0;
  std::uint64_t first_length = 0;
  std::uint64_t offset = 0;  // just after the line's newline
  std::uint32_t line_crc = 0;
  std::uint64_t line_length = 0;
  bool known() const { return inode != 0; }
};

// "inode first_crc first_length offset line_crc line_length", and back.
std::string FormatPlace(const LogPlace& place);
bool ParsePlace(std::string_view text, LogPlace* place);

// The tool's log file and its rotated siblings, open for reading as they
// were at one moment.
class LogFiles {
 public:
  using LineFn = std::function<void(std::string_view line, std::size_t file, std::uint64_t end)>;

  LogFiles() = default;
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Opens `log_file` and its rotated siblings that exist, oldest first. A
  // rotation under way is waited out. With `durable`, each file is first
  // written through to the disk (fdatasync) and read only as far as it then
  // was, so that a power cut cannot take back a line that was read.
  bool Open(const std::string& log_file, bool durable, std::string* error);
  std::size_t count() const { return files_.size(); }
  const std::string& path(std::size_t file) const { return files_[file].path; }

  // The file that holds `place`; false when none of them does.
  bool Find(const LogPlace& place, std::size_t* file) const;
  // Calls `line` with each whole line from `offset` of file `file` on to
  // the end of the newest, without its newline, with where it ends. Files
  // that end in a line cut short (after a power cut's NULs, if any) are
  // counted in `*cut` when it is given.
  bool Read(std::size_t file, std::uint64_t offset, const LineFn& line, std::string* error,
            std::size_t* cut = nullptr) const;
  // Where a reading of the files is: the next block is read from `at` of
  // file `file`.
  struct Cursor {
    std::size_t file = 0;
    std::uint64_t at = 0;
    bool started = false;
    LineSplitter splitter;
    std::vector<char> block;
  };
  // Reads the next block as Read does, going on to the next file at each
  // end; false once the newest is read to its end, or with `error` set.
  bool ReadNext(Cursor* cursor, const LineFn& line, std::string* error,
                std::size_t* cut = nullptr) const;
  // The place just after `line`, which ends at `end` of file `file`.
  LogPlace PlaceAfter(std::size_t file, std::uint64_t end, std::string_view line) const;

 private:
  struct File {
    std::string path;
    int fd = -1;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool has_first = false;  // a whole first line, whose crc and length follow
    std::uint32_t first_crc = 0;
    std::uint64_t first_length = 0;
  };
  void Close();

  std::vector<File> files_;
};

// The sensors whose logs a directory of the tool's logs holds: the first
// sensor's, in the directory itself, and each further one's in a folder of
// its own, by the names the tool wrote in the directory's "sensors" file
// ("NAME FOLDER" lines, "." for the first), then any folder of a sensor it
// no longer measures. The first sensor's name is "" where the file says
// none (one sensor, as ever).
struct SensorLogDir {
  std::string name;
  std::string folder;  // "" for the first sensor
};
std::vector<SensorLogDir> SensorLogDirs(const std::string& logs);
// The directory under `base` (the logs, or an archive of them) of the
// sensor `name` ("" or the first sensor's name: `base`). Empty, with `error`
// set, when `logs` knows no such sensor.
std::string SensorDir(const std::string& base, const std::string& logs, const std::string& name,
                      std::string* error);

#endif  // LIGHT_TEST_SRC_LIGHT_LOG_FILES_H_
