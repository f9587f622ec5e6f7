#ifndef LIGHT_TEST_TOOLS_LIGHT_WEB_DATA_H_
#define LIGHT_TEST_TOOLS_LIGHT_WEB_DATA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "light_log/history.h"
#include "light_log/summary.h"
#include "request.h"

// What light_web answers with, read from the tool's logs and the archive
// through light_log, as light_chart reads them.

struct Places {
  std::string logs;     // the tool's logs directory
  std::string archive;  // light_archive's archive
};

// The archive and the logs that are there (either may be missing: a board
// that has not archived yet, or not logged yet).
Sources BoardSources(const Places& places);

// The last reading the tool logged, and what the lines before it said of it.
struct Latest {
  bool any = false;
  Reading reading{0, 0.0};
};
// Read from the end of the live log file (and of the one rotated before it
// when the live one has no reading yet).
Latest LatestReading(const std::string& log_file);

// What the latest reading says at `now_ms`: its time ("" for none), its lux
// where it measured light, and the state NowJson gives.
struct Now {
  std::string time;
  bool has_lux = false;
  double lux = 0;
  std::string state = "not measuring";
};
Now NowOf(const Latest& latest, std::int64_t now_ms);
// {"time": ..., "lux": ..., "state": ...} for the latest reading at `now_ms`:
// "measuring", "failed", "beyond range", or "not measuring" when there is no
// reading or none in the last 5 s.
std::string NowJson(const Latest& latest, std::int64_t now_ms);
// The latest reading of every sensor whose logs are in `places`: NowJson of
// the first, as on a board with one sensor; where there are several, with
// "sensors": [{"name", "time", "lux", "state"}, ...] added, the first first.
std::string NowJsonAll(const Places& places, std::int64_t now_ms);
// The live log file in `logs` (light_test.log where none is there yet).
std::string LogFileIn(const std::string& logs);
// The places of the sensor `name` ("": the first); false, with `error`, for
// one the logs know nothing of.
bool SensorPlaces(const Places& board, const std::string& name, Places* places, std::string* error);
// When, by the board's clock, the state NowJson gives at `now_ms` changes by
// itself.
std::int64_t NowJsonExpires(const Latest& latest, std::int64_t now_ms);

// The table by day of the window as CSV, the numbers of light_chart --daily.
bool DailyCsv(const Places& places, const Request& request, std::string* csv, std::string* error);

// The chart of the window in about request.slices slices (JSON; its shape is
// in light_web(8)).
bool ChartJson(const Places& places, const Request& request, std::int64_t now_ms, std::string* json,
               std::string* error);

// The readings of the window as CSV, the bytes light_chart --csv writes, made
// a block at a time as they are sent.
class ReadingsCsv {
 public:
  ReadingsCsv(const Places& places, const Request& request);
  ReadingsCsv(const ReadingsCsv&) = delete;
  ReadingsCsv& operator=(const ReadingsCsv&) = delete;
  // Up to `size` bytes into `out`: their count, 0 at the end, -1 when the
  // history could not be read (`error()` says why).
  long Read(char* out, std::size_t size);
  const std::string& error() const;

 private:
  Sources sources_;
  SummaryBuilder builder_;
  std::unique_ptr<HistoryReader> reader_;
  std::string pending_;
  std::size_t sent_ = 0;
  bool done_ = false;
};

#endif  // LIGHT_TEST_TOOLS_LIGHT_WEB_DATA_H_
