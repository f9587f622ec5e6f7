#ifndef LIGHT_TEST_TOOLS_LIGHT_ARCHIVE_ARCHIVER_H_
#define LIGHT_TEST_TOOLS_LIGHT_ARCHIVE_ARCHIVER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "light_log/archive.h"
#include "light_log/files.h"

// One run of the archive: takes what the tool logged since the last run,
// from the live log file and its rotated siblings, into ARCHIVE/YYYY/
// YYYY-MM-DD.log.gz by the date each line bears, and exits.
//
// A run never leaves a file half written: a day file is replaced whole by a
// copy with the new lines appended as a gzip member, and the run is
// committed by writing, first, a commit file that names every replacement
// and the new place in the logs. A run killed before that file is whole left
// nothing behind but scratch files; one killed after it is finished by the
// next run. One run at a time on an archive: another waits for it.

struct ArchiveSettings {
  std::uint64_t min_free_mib = 128;
  std::int64_t keep_days = -1;  // -1: keep every day
};

class Archiver {
 public:
  Archiver(std::string logs, std::string archive, ArchiveSettings settings);
  ~Archiver();
  Archiver(const Archiver&) = delete;
  Archiver& operator=(const Archiver&) = delete;

  // Says what it took (standard output) or why it failed (standard error),
  // and returns the exit status: 0, or 1 when nothing was archived.
  int Run();

 private:
  struct Day;

  bool Recover(std::string* error);
  void RemoveOldDays();
  // Takes the lines after the archive's position into days_.
  bool Take(std::string* error);
  void AddLine(std::string_view line);
  // Replaces the day files and the position; false, with `error` set, when
  // it did not (nothing changed then but scratch files, removed again).
  bool Commit(std::string* error);
  void Say() const;
  // Makes the digests of days whose digest is of an older version (or
  // missing) anew from their lines, a bounded number a run.
  void RemakeDigests();

  const std::string logs_, archive_;
  const ArchiveSettings settings_;
  std::string oldest_kept_;  // with keep_days: the oldest date kept
  ArchivePosition position_;
  bool had_position_ = false;
  LogFiles files_;
  std::map<std::string, std::unique_ptr<Day>> days_;
  std::uint64_t added_ = 0;  // lines added to days_
  bool no_log_ = false;      // no log file yet
  bool committing_ = false;  // Recover finishes this run's commit
  bool moved_ = false;       // the place in the logs moved
  bool hole_ = false;
  std::int64_t hole_from_ms_ = 0;  // the last line archived before the hole, 0: unknown
  std::int64_t first_taken_ms_ = 0;
  std::size_t foreign_ = 0;  // whole lines that are not the tool's
  std::size_t too_old_ = 0;  // lines of dates that keep_days does not keep
  std::string removed_;      // what keep_days removed
};

#endif  // LIGHT_TEST_TOOLS_LIGHT_ARCHIVE_ARCHIVER_H_
