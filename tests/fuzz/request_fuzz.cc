// libFuzzer: any bytes as a request to light_web ("METHOD PATH?k=v&k=v",
// decoded as libmicrohttpd hands it over), and the window and slices of one
// it takes, sliced as the chart slices it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "chart/chart.h"
#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t space = text.find(' ');
  const std::string method = text.substr(0, space);
  const std::string target = space == std::string::npos ? "" : text.substr(space + 1);
  const std::size_t question = target.find('?');
  Arguments arguments;
  if (question != std::string::npos) {
    const std::string query = target.substr(question + 1);
    for (std::size_t at = 0; at <= query.size();) {
      const std::size_t end = std::min(query.find('&', at), query.size());
      const std::string pair = query.substr(at, end - at);
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos) {
        arguments.emplace_back(pair, std::nullopt);
      } else {
        arguments.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
      }
      at = end + 1;
    }
  }
  Request request;
  Refusal refusal;
  if (!ParseRequest(method, target.substr(0, question), arguments, &request, &refusal)) {
    // Refused with a status and one line.
    if (refusal.status < 400 || refusal.message.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  // The window as the chart takes it: readings at its ends and middle.
  const std::int64_t from = request.has_from ? request.from_ms : request.to_ms - 86399999;
  const std::int64_t to = request.has_to ? request.to_ms : from + 86399999;
  if (!request.has_from && !request.has_to) return 0;
  ChartLineBuilder line(from, to, request.slices, true, false, SummaryBuilder::kDefaultGapMs);
  BandSlices band(from, to, request.slices);
  for (const std::int64_t t : {from, from + (to - from) / 2, to}) {
    line.Add({t, 1.0});
    band.Add(t, MinuteBinOf({t, 1.0}));
  }
  line.Finish();
  band.Columns(false);
  return 0;
}
