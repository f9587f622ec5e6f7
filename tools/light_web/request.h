#ifndef LIGHT_TEST_TOOLS_LIGHT_WEB_REQUEST_H_
#define LIGHT_TEST_TOOLS_LIGHT_WEB_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What light_web serves, and what a request may ask of it. Every path is one
// of a fixed list: no request names a file.

enum class Route {
  kPage,          // /
  kScript,        // /light_web.js
  kStyle,         // /light_web.css
  kChartLibrary,  // /dygraph.min.js (Debian's libjs-dygraphs)
  kChartStyle,    // /dygraph.min.css
  kNow,           // /now.json
  kEvents,        // /events: the reading as it is logged (server-sent events)
  kReadings,      // /readings.csv
  kDaily,         // /daily.csv
  kChart,         // /chart.json
  kPlants,        // /plants.json: the light for plants of the last 24 hours and yesterday
};

// A chart asks for about as many slices as it has pixels.
constexpr int kDefaultSlices = 1000;
constexpr int kMinSlices = 10;
constexpr int kMostSlices = 4000;

struct Request {
  Route route = Route::kPage;
  // The window, as in the log; open where not given.
  std::int64_t from_ms = INT64_MIN;
  std::int64_t to_ms = INT64_MAX;
  bool has_from = false;
  bool has_to = false;
  int slices = kDefaultSlices;
  // The sensor asked for, on a board with several; "" for the first.
  std::string sensor;
};

// Why a request is not answered: its status and one line.
struct Refusal {
  int status = 0;
  std::string message;
};

// A query's parameters as given (decoded), in their order; a parameter
// without "=" has no value.
using Arguments = std::vector<std::pair<std::string, std::optional<std::string>>>;

// False, with `refusal` set, for a path not served (404, whatever the
// method), a method other than GET and HEAD (405), and a parameter that is
// unknown, repeated or not what it must be (400).
bool ParseRequest(std::string_view method, std::string_view path, const Arguments& arguments,
                  Request* request, Refusal* refusal);

// The content type of what a route serves.
const char* ContentType(Route route);

#endif  // LIGHT_TEST_TOOLS_LIGHT_WEB_REQUEST_H_
