/*
 * Turns a request's method, path and query arguments into a Request, or into a Refusal carrying an
 * HTTP status and a one-line message. The path is matched against a fixed table that gives each
 * path its route, the parameters it accepts and its content type. Each argument is checked in
 * order: it must be one of that path's parameters, appear once and have a value. The first fault
 * ends the parse. 'sensor', 'slices', 'from' and 'to' are then each parsed into the request.
 */
#include "request.h"

#include <algorithm>

#include "light_log/line.h"
#include "settings/settings.h"

namespace {

// One served path: the route it maps to, the only parameter names it accepts, and the Content-Type
// of its answer.
struct Served {
  std::string_view path;
  Route route;
  std::vector<std::string_view> parameters;
  const char* content_type;
};

// Built once on first use; every route appears in exactly one row, so ContentType's first match is
// the only one.
const std::vector<Served>& Paths() {
  static const std::vector<Served> kPaths = {
      {"/", Route::kPage, {"from", "to"}, "text/html; charset=utf-8"},
      {"/light_web.js", Route::kScript, {}, "text/javascript; charset=utf-8"},
      {"/light_web.css", Route::kStyle, {}, "text/css; charset=utf-8"},
      {"/dygraph.min.js", Route::kChartLibrary, {}, "text/javascript; charset=utf-8"},
      {"/dygraph.min.css", Route::kChartStyle, {}, "text/css; charset=utf-8"},
      {"/now.json", Route::kNow, {}, "application/json"},
      {"/events", Route::kEvents, {"sensor"}, "text/event-stream"},
      {"/readings.csv", Route::kReadings, {"from", "to", "sensor"}, "text/csv; charset=utf-8"},
      {"/daily.csv", Route::kDaily, {"from", "to", "sensor"}, "text/csv; charset=utf-8"},
      {"/chart.json", Route::kChart, {"from", "to", "slices", "sensor"}, "application/json"},
      {"/plants.json", Route::kPlants, {"sensor"}, "application/json"},
  };
  return kPaths;
}

// A parameter's name as the client sent it, fit to be said back in one line
// of plain text.
std::string Said(const std::string& name) {
  // Keeps at most 40 characters and turns anything outside printable ASCII, and the quote itself,
  // into '?'. For example, "a\nb" becomes 'a?b', and a 50-character name ends in ...'.
  std::string said;
  for (char c : name.substr(0, 40)) said += c >= ' ' && c <= '~' && c != '\'' ? c : '?';
  return "'" + said + (name.size() > 40 ? "...'" : "'");
}

// Returns false so that every refusal can be written as `return Refuse(...)`.
bool Refuse(Refusal* refusal, int status, std::string message) {
  refusal->status = status;
  refusal->message = std::move(message);
  return false;
}

}  // namespace

const char* ContentType(Route route) {
  for (const Served& s : Paths()) {
    if (s.route == route) return s.content_type;
  }
  // Reached only for a route missing from the table.
  return "application/octet-stream";
}

bool ParseRequest(std::string_view method, std::string_view path, const Arguments& arguments,
                  Request* request, Refusal* refusal) {
  // The path is looked up before the method, so an unknown path is 404 whatever its method.
  const auto served =
      std::find_if(Paths().begin(), Paths().end(), [&](const Served& s) { return s.path == path; });
  if (served == Paths().end()) return Refuse(refusal, 404, "Not found: no such page here.");
  if (method != "GET" && method != "HEAD") {
    return Refuse(refusal, 405, "Method not allowed: only GET and HEAD are answered.");
  }
  *request = Request();
  request->route = served->route;
  // Joined list for the error message, e.g. "from, to, slices, sensor"; a path with no parameters
  // says "takes none".
  std::string known;
  for (std::string_view p : served->parameters)
    known += (known.empty() ? "" : ", ") + std::string(p);
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : arguments) {
    if (std::find(served->parameters.begin(), served->parameters.end(), name) ==
        served->parameters.end()) {
      return Refuse(refusal, 400,
                    "Bad request: unknown parameter " + Said(name) + " (" +
                        std::string(served->path) + " takes " + (known.empty() ? "none" : known) +
                        ").");
    }
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return Refuse(refusal, 400, "Bad request: " + Said(name) + " is given twice.");
    }
    seen.push_back(name);
    // Covers both a bare name with no '=' (no value at all) and "name=" (an empty value).
    if (!value.has_value() || value->empty()) {
      return Refuse(refusal, 400, "Bad request: " + Said(name) + " has no value.");
    }
    if (name == "sensor") {
      // A name as the settings give it, or a place: never a path.
      if (!IsSensorName(*value) && !IsSensorLocation(*value)) {
        return Refuse(refusal, 400, "Bad request: 'sensor' is a sensor's name or place.");
      }
      request->sensor = *value;
      continue;
    }
    if (name == "slices") {
      const std::string& v = *value;
      int slices = 0;
      // Reads at most 5 characters, and any non-digit makes the result -1. The length check below
      // refuses anything over 4 digits, so "00100" and "12a" are both refused.
      for (std::size_t i = 0; i < v.size() && i < 5; ++i) {
        slices = v[i] >= '0' && v[i] <= '9' ? slices * 10 + (v[i] - '0') : -1;
        if (slices < 0) break;
      }
      if (v.size() > 4 || slices < kMinSlices || slices > kMostSlices) {
        return Refuse(refusal, 400,
                      "Bad request: 'slices' is a whole number from " + std::to_string(kMinSlices) +
                          " to " + std::to_string(kMostSlices) + ".");
      }
      request->slices = slices;
      continue;
    }
    // Only 'from' and 'to' are left at this point: they are the only other names any path accepts.
    const bool from = name == "from";
    if (!ParseLogTime(*value, from ? &request->from_ms : &request->to_ms)) {
      return Refuse(refusal, 400,
                    "Bad request: " + Said(name) +
                        " is a time as in the log, YYYY-MM-DD HH:MM:SS (URL-encoded).");
    }
    (from ? request->has_from : request->has_to) = true;
  }
  // An equal 'from' and 'to' is allowed; only a reversed window is refused.
  if (request->from_ms > request->to_ms) {
    return Refuse(refusal, 400, "Bad request: 'from' is after 'to'.");
  }
  return true;
}
