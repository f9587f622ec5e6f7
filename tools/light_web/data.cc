#include "data.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "chart/chart.h"

namespace {

// No reading for longer than this: the tool is not measuring.
constexpr std::int64_t kSilenceMs = 5000;
// The end of a log file read for its last reading: a few hundred lines.
constexpr std::size_t kTail = 16384;
// Marks drawn at most, as light_chart draws them.
constexpr std::size_t kMarkedRuns = 500;

// The whole lines at the end of a file, oldest first, into `builder`.
void AddTail(const std::string& path, SummaryBuilder* builder) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  std::string tail;
  if (fstat(fd, &info) == 0) {
    const off_t from = std::max<off_t>(0, info.st_size - static_cast<off_t>(kTail));
    tail.resize(static_cast<std::size_t>(info.st_size - from));
    const ssize_t got = pread(fd, tail.data(), tail.size(), from);
    tail.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // The first line may be cut by where the tail starts.
    if (from > 0) tail.erase(0, std::min(tail.size(), tail.find('\n') + 1));
  }
  close(fd);
  LineSplitter splitter;
  splitter.Feed(tail.data(), tail.size(),
                [&](std::string_view line, std::uint64_t) { builder->Add(AfterNuls(line)); });
}

}  // namespace

Sources BoardSources(const Places& places) {
  std::vector<std::string> paths;
  if (IsArchive(places.archive)) paths.push_back(places.archive);
  std::string error;
  if (!FindLogFile(places.logs, &error).empty()) paths.push_back(places.logs);
  Sources sources;
  ResolveSources(paths, &sources, &error);
  return sources;
}

Latest LatestReading(const std::string& log_file) {
  Latest latest;
  for (const std::string& path : {log_file, RotatedLogName(log_file, 1)}) {
    SummaryBuilder builder;
    builder.KeepReadings(0);
    builder.OnReading([&](const Reading& r) {
      latest.any = true;
      latest.reading = r;
    });
    AddTail(path, &builder);
    if (latest.any) break;  // else the tool has just rotated its file
  }
  return latest;
}

Now NowOf(const Latest& latest, std::int64_t now_ms) {
  Now now;
  if (!latest.any) return now;
  const Reading& r = latest.reading;
  now.time = FormatLogTime(r.time_ms);
  // A reading timed ahead of the clock is none of the last seconds either:
  // the clock was set back since the tool stopped.
  if (now_ms - r.time_ms > kSilenceMs || r.time_ms - now_ms > kSilenceMs) return now;
  if (r.failed) {
    now.state = "failed";
  } else {
    now.has_lux = true;
    now.lux = r.lux;
    now.state = r.saturated ? "beyond range" : "measuring";
  }
  return now;
}

std::string NowJson(const Latest& latest, std::int64_t now_ms) {
  const Now now = NowOf(latest, now_ms);
  const std::string time = now.time.empty() ? "null" : "\"" + now.time + "\"";
  const std::string lux = now.has_lux ? fmt::format("{:.2f}", now.lux) : "null";
  return fmt::format(R"({{"time": {}, "lux": {}, "state": "{}"}})", time, lux, now.state);
}

std::string LogFileIn(const std::string& logs) {
  std::string error;
  const std::string found = FindLogFile(logs, &error);
  return found.empty() ? logs + "/light_test.log" : found;
}

bool SensorPlaces(const Places& board, const std::string& name, Places* places,
                  std::string* error) {
  places->logs = SensorDir(board.logs, board.logs, name, error);
  places->archive = SensorDir(board.archive, board.logs, name, error);
  return !places->logs.empty();
}

std::string NowJsonAll(const Places& places, std::int64_t now_ms) {
  const std::vector<SensorLogDir> sensors = SensorLogDirs(places.logs);
  const auto now_of = [&](const SensorLogDir& sensor) {
    return NowOf(
        LatestReading(LogFileIn(places.logs + (sensor.folder.empty() ? "" : "/" + sensor.folder))),
        now_ms);
  };
  if (sensors.size() <= 1) return NowJson(LatestReading(LogFileIn(places.logs)), now_ms);
  // Names come from the logs' folders: written by the library, escaped.
  const auto object = [](const Now& now) {
    nlohmann::ordered_json json;
    json["time"] = now.time.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(now.time);
    json["lux"] = now.has_lux ? nlohmann::ordered_json(now.lux) : nlohmann::ordered_json();
    json["state"] = now.state;
    return json;
  };
  nlohmann::ordered_json all = object(now_of(sensors.front()));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SensorLogDir& sensor : sensors) {
    nlohmann::ordered_json one = {{"name", sensor.name}};
    one.update(object(now_of(sensor)));
    list.push_back(one);
  }
  all["sensors"] = list;
  return all.dump();
}

std::int64_t NowJsonExpires(const Latest& latest, std::int64_t now_ms) {
  if (!latest.any) return INT64_MAX;
  const std::int64_t t = latest.reading.time_ms;
  return t - now_ms > kSilenceMs ? t - kSilenceMs : t + kSilenceMs + 1;
}

bool DailyCsv(const Places& places, const Request& request, std::string* csv, std::string* error) {
  Summary summary;
  if (!SummarizeWindow(BoardSources(places), request.from_ms, request.to_ms, &summary, error)) {
    return false;
  }
  *csv =
      "date,readings,failed,saturated,min,max,mean,lux_hours,dli,dli_lower_bound,photoperiod,"
      "photoperiod_lower_bound\n";
  for (const DayRow& d : DayRows(summary)) {
    const auto put = std::back_inserter(*csv);
    if (d.readings == 0) {
      fmt::format_to(put, "{},{},{},{},,,,{:.2f}", d.date, d.readings, d.failed, d.saturated,
                     d.lux_hours);
    } else {
      fmt::format_to(put, "{},{},{},{},{:.2f},{:.2f},{:.2f},{:.2f}", d.date, d.readings, d.failed,
                     d.saturated, d.min, d.max, d.mean, d.lux_hours);
    }
    // A date the window cuts is a part of its day: its DLI a lower bound.
    const PlantLight plant = PlantLightOf({d}, kDayMs);
    fmt::format_to(put, ",{:.2f},{},{},{}\n", plant.dli, plant.lower_bound,
                   FormatDayLength(plant.lit_ms), plant.partial);
  }
  return true;
}

bool ChartJson(const Places& places, const Request& request, std::int64_t now_ms, std::string* json,
               std::string* error) {
  // The last 24 hours unless asked otherwise.
  std::int64_t to = request.has_to ? request.to_ms : now_ms;
  std::int64_t from = request.has_from ? request.from_ms : to - kDayMs + 1;
  if (from > to) to = from + kDayMs - 1;
  const int slices = request.slices;
  // A line where a slice holds at most a minute, as light_chart draws it;
  // else the band from the lowest to the highest reading of each slice.
  const bool line = to - from < std::int64_t{60000} * slices;

  const Sources sources = BoardSources(places);
  SummaryBuilder builder(from, to);
  builder.KeepReadings(0);
  ChartLineBuilder line_builder(from, to, slices, true, false, SummaryBuilder::kDefaultGapMs);
  BandSlices band(from, to, slices);
  // Readings beyond the range: the highest of each slice.
  std::vector<double> beyond(static_cast<std::size_t>(slices), -1);
  const auto slice_of = [&](std::int64_t time_ms) {
    return static_cast<std::size_t>(
        std::clamp<std::int64_t>((time_ms - from) * slices / (to - from + 1), 0, slices - 1));
  };
  builder.OnReading([&](const Reading& r) {
    if (line) {
      line_builder.Add(r);
    } else if (!r.failed) {
      band.Add(r.time_ms, MinuteBinOf(r));
    }
    if (r.saturated) {
      double& top = beyond[slice_of(r.time_ms)];
      top = std::max(top, r.lux);
    }
  });
  HistoryReader::Options options;
  options.from_ms = from;
  options.to_ms = to;
  options.lines = line;
  // A day's digest gives the light of its minutes, whose beyond-range
  // readings are marked at the minute's highest.
  options.minute = [&](const MinuteBin& bin) {
    band.Add(bin.minute * 60000, bin);
    if (bin.saturated > 0) {
      double& top = beyond[slice_of(bin.minute * 60000)];
      top = std::max(top, bin.max);
    }
  };
  HistoryReader reader(sources, &builder, options);
  while (reader.Next()) {
  }
  if (!reader.error().empty()) {
    *error = reader.error();
    return false;
  }
  const Summary summary = builder.Finish();

  json->clear();
  const auto put = std::back_inserter(*json);
  fmt::format_to(put,
                 R"({{"from": "{}", "to": "{}", "from_ms": {}, "to_ms": {}, "slices": {}, )"
                 R"("line": {}, "readings": {}, "failed": {}, "saturated": {})",
                 FormatLogTime(from), FormatLogTime(to), from, to, slices, line, summary.measured(),
                 summary.failed, summary.saturated);
  // [time, lowest, highest]; [time, null, null] where the line or band breaks.
  *json += ", \"points\": [";
  bool first = true;
  const auto point = [&](std::int64_t t, double low, double high) {
    if (low < 0) {
      fmt::format_to(put, "{}[{}, null, null]", first ? "" : ", ", t);
    } else {
      fmt::format_to(put, "{}[{}, {:.2f}, {:.2f}]", first ? "" : ", ", t, low, high);
    }
    first = false;
  };
  if (line) {
    const std::vector<std::vector<Reading>> pieces = line_builder.Finish();
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      if (p > 0) point((pieces[p - 1].back().time_ms + pieces[p].front().time_ms) / 2, -1, -1);
      for (const Reading& r : pieces[p]) point(r.time_ms, r.lux, r.lux);
    }
  } else {
    bool broken = true;
    for (const BandColumn& c : band.Columns(false)) {
      if (c.max < 0 && broken) continue;  // one break for a run of empty slices
      point(c.time_ms, c.min, c.max);
      broken = c.max < 0;
    }
  }
  *json += "], \"beyond\": [";
  first = true;
  for (std::size_t i = 0; i < beyond.size(); ++i) {
    if (beyond[i] < 0) continue;
    const std::int64_t t = from + (2 * static_cast<std::int64_t>(i) + 1) * (to - from + 1) /
                                      (2 * static_cast<std::int64_t>(slices));
    fmt::format_to(put, "{}[{}, {:.2f}]", first ? "" : ", ", t, beyond[i]);
    first = false;
  }
  *json += "], \"failed_runs\": [";
  for (std::size_t i = 0; i < summary.failed_runs.size() && i < kMarkedRuns; ++i) {
    fmt::format_to(put, "{}[{}, {}]", i > 0 ? ", " : "", summary.failed_runs[i].from_ms,
                   summary.failed_runs[i].to_ms);
  }
  *json += "], \"restarts\": [";
  for (std::size_t i = 0; i < summary.restarts.size() && i < kMarkedRuns; ++i) {
    fmt::format_to(put, "{}{}", i > 0 ? ", " : "", summary.restarts[i]);
  }
  *json += "]}\n";
  return true;
}

ReadingsCsv::ReadingsCsv(const Places& places, const Request& request)
    : sources_(BoardSources(places)),
      builder_(request.from_ms, request.to_ms),
      pending_(kCsvHeader) {
  builder_.KeepReadings(0);
  builder_.OnReading([this](const Reading& r) { AppendCsvRow(&pending_, r); });
  HistoryReader::Options options;
  options.from_ms = request.from_ms;
  options.to_ms = request.to_ms;
  options.lines = true;
  reader_ = std::make_unique<HistoryReader>(sources_, &builder_, options);
}

long ReadingsCsv::Read(char* out, std::size_t size) {
  while (pending_.size() - sent_ < size && !done_) {
    if (!reader_->Next()) {
      done_ = true;
      if (!reader_->error().empty()) return -1;
    }
  }
  const std::size_t n = std::min(size, pending_.size() - sent_);
  std::memcpy(out, pending_.data() + sent_, n);
  sent_ += n;
  // What was sent goes, so that the rows held stay about a block's.
  if (sent_ >= 65536 || sent_ == pending_.size()) {
    pending_.erase(0, sent_);
    sent_ = 0;
  }
  return static_cast<long>(n);
}

const std::string& ReadingsCsv::error() const { return reader_->error(); }
