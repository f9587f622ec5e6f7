#ifndef LIGHT_TEST_SRC_LIGHT_LOG_ARCHIVE_H_
#define LIGHT_TEST_SRC_LIGHT_LOG_ARCHIVE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "light_log/files.h"
#include "light_log/summary.h"

// The archive that light_archive keeps of the tool's lines:
//   ARCHIVE/YYYY/YYYY-MM-DD.log.gz   the lines logged on that date, as logged
//   ARCHIVE/YYYY/YYYY-MM-DD.digest   what light_chart needs of them, without them
//   ARCHIVE/position                 where the last run stopped in the logs

constexpr const char* kPositionFile = "position";

struct ArchiveDay {
  std::string date;  // YYYY-MM-DD
  std::string file;  // its .log.gz
};

std::string ArchiveDayFile(const std::string& archive, std::string_view date);
std::string DigestFile(const std::string& day_file);
// The date in the name of a day file; false when `path` names none.
bool ArchiveDayDate(const std::string& path, std::string* date);
// The day files of an archive, oldest date first.
std::vector<ArchiveDay> ListArchive(const std::string& archive);
// A directory that light_archive keeps: it has a position or day files.
bool IsArchive(const std::string& directory);
// The archive a day file belongs to ("" for a file outside any).
std::string ArchiveOf(const std::string& day_file);

// A day's digest: its summary (open, to be joined to the next day's), the
// light of each of its minutes, and the size of the day file it was made
// from (a digest of another size is not this file's).
std::string FormatDigest(const Summary& summary, const std::map<std::int64_t, MinuteBin>& minutes,
                         std::uint64_t day_file_size);
bool ParseDigest(std::string_view text, Summary* summary,
                 std::map<std::int64_t, MinuteBin>* minutes, std::uint64_t* day_file_size);
// The digest beside a day file, when it was made from the file as it is;
// `minutes` may be null when they are not wanted.
bool ReadDigest(const std::string& day_file, Summary* summary,
                std::map<std::int64_t, MinuteBin>* minutes);

// Where the last run stopped: the place in the logs, the time of the last
// line archived, and what the lines up to there said of the next reading.
struct ArchivePosition {
  LogPlace place;
  std::int64_t last_time_ms = 0;
  bool failure_pending = false;
  bool beyond_pending = false;
  // What the run logging then counts light for plants by (a position of a
  // version before has none: the defaults).
  PlantSetting plant;
};
std::string FormatPosition(const ArchivePosition& position);
bool ParsePosition(std::string_view text, ArchivePosition* position);
// The archive's position; false when it has none (or none that can be read).
bool ReadPosition(const std::string& archive, ArchivePosition* position);

#endif  // LIGHT_TEST_SRC_LIGHT_LOG_ARCHIVE_H_
