#ifndef LIGHT_TEST_SRC_LIGHT_LOG_LOG_FILES_H_
#define LIGHT_TEST_SRC_LIGHT_LOG_LOG_FILES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "light_log/light_log.h"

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

#endif  // LIGHT_TEST_SRC_LIGHT_LOG_LOG_FILES_H_
