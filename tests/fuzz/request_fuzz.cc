// libFuzzer: any bytes as a request to light_web ("METHOD PATH?k=v&k"),
// decoded as libmicrohttpd hands it over, and the window and slices of one it
// takes, sliced as the chart slices it.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "chart/chart.h"
#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string method, path, query, pair;
  std::getline(in, method, ' ');
  std::getline(in, path, '?');
  std::getline(in, query);
  Arguments arguments;
  for (std::istringstream pairs(query); std::getline(pairs, pair, '&');) {
    const std::size_t equals = pair.find('=');
    arguments.emplace_back(pair.substr(0, equals), equals == std::string::npos
                                                       ? std::nullopt
                                                       : std::optional(pair.substr(equals + 1)));
  }
  Request request;
  Refusal refusal;
  if (!ParseRequest(method, path, arguments, &request, &refusal)) {
    // Refused with a status and one line.
    if (refusal.status < 400 || refusal.message.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (!request.has_from || !request.has_to) return 0;
  ChartLineBuilder line(request.from_ms, request.to_ms, request.slices, true, false, 5000);
  BandSlices band(request.from_ms, request.to_ms, request.slices);
  for (const std::int64_t t : {request.from_ms, request.to_ms}) {
    line.Add({t, 1.0});
    band.Add(t, MinuteBinOf({t, 1.0}));
  }
  line.Finish();
  band.Columns(false);
  return 0;
}
