// libFuzzer: any bytes as a log file of the tool's (a card's bit flips, lines
// cut and spliced) and as a day's digest, read as light_chart reads them:
// the sanitizers stop at any overflow or bad access.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "chart/chart.h"
#include "light_log/archive.h"
#include "light_log/summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SummaryBuilder builder;
  std::vector<MinuteBin> minutes;
  builder.OnReading([&](const Reading& r) {
    if (!r.failed) minutes.push_back(MinuteBinOf(r));
  });
  LineSplitter lines;
  lines.Feed(text.data(), text.size(),
             [&](std::string_view line, std::uint64_t) { builder.Add(AfterNuls(line)); });
  Summary digest;
  std::map<std::int64_t, MinuteBin> digest_minutes;
  std::uint64_t day_file_size = 0;
  if (ParseDigest(text, &digest, &digest_minutes, &day_file_size)) {
    builder.Append(digest);
    builder.Append(digest);  // the same day twice, as two archives can give it
    for (const auto& entry : digest_minutes) minutes.push_back(entry.second);
  }
  const Summary summary = builder.Finish();
  const std::vector<DayRow> rows = DayRows(summary);
  PlantLightOf(rows, kDayMs, 0);
  PlantLightOf(rows, INT64_MAX, 82);
  ChartLine(summary.readings, true, SummaryBuilder::kDefaultGapMs, 200);
  ChartBand(minutes, false, 200);
  return 0;
}
