/*
 * Serves the board's page and its data over HTTP through libmicrohttpd, with one thread for each
 * connection. Start builds every static answer once (the chart library read from disk, the
 * embedded page with the host name put in, and one ETag over all five files), then starts the
 * daemon, whose Access callback passes each request to Server::Handle. Handle checks basic
 * authentication where a password is set, parses the request, and then answers from the prebuilt
 * files, directly for now.json, as a callback stream for the live events and readings.csv, or
 * under the history_ lock for the other tables. Each stream's state is freed by its End callback,
 * and Stop ends the Live objects before the daemon so that waiting event streams can finish.
 */
#include "server.h"

#include <malloc.h>
#include <microhttpd.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "page_files.h"

namespace {

// Connections at once, and from one address (a browser opens six, and a
// page keeps one for the live reading); a request's line and headers must
// fit in a connection's memory; a connection idle this long is closed.
constexpr unsigned kConnections = 64;
constexpr unsigned kConnectionsPerAddress = 16;
constexpr std::size_t kConnectionMemory = 16384;
constexpr unsigned kIdleSeconds = 20;
// Each connection's thread gets 256 KiB of stack, so 64 connections take up to 16 MiB.
constexpr std::size_t kThreadStack = 256 * 1024;
// readings.csv streams at once: each holds its files and buffers.
constexpr int kDownloads = 4;
// A wrong password is answered after this, in its own connection's thread.
constexpr auto kWrongPasswordDelay = std::chrono::milliseconds(250);
// The live reading: a comment this often keeps a quiet connection open.
constexpr std::int64_t kKeepAliveMs = 10000;
// SameSecret always walks this many bytes, and a user or password longer than this never counts as
// equal.
constexpr std::size_t kLongestSecret = 256;

// A file that cannot be opened leaves `in` failed and gives the error, which names the path; an
// empty file reads as an empty text.
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  if (!in) {
    *error = path + ": cannot be read (the chart library is Debian's libjs-dygraphs)";
    return false;
  }
  *text = all.str();
  return true;
}

std::string Embedded(const char* name) {
  const EmbeddedFile file = PageFile(name);
  return std::string(reinterpret_cast<const char*>(file.data), file.size);
}

// Escapes the five characters that are special in HTML text and attribute values, so a host named
// a<b is shown as a&lt;b.
std::string HtmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Equal or not, in the same time whatever either holds (up to the longest a
// setting may be).
bool SameSecret(const char* given, const std::string& expected) {
  // A missing user or password (null) is taken as empty.
  const std::size_t length = given == nullptr ? 0 : std::strlen(given);
  // `differ` starts nonzero when the lengths differ, so for "ab" against "abc" the result is false
  // whatever the bytes are; the loop still runs its full length.
  unsigned char differ = length != expected.size() || length > kLongestSecret;
  for (std::size_t i = 0; i < kLongestSecret; ++i) {
    // Past its end each side reads as zero, so every call does the same kLongestSecret XORs.
    const unsigned char a = i < length ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    differ |= a ^ b;
  }
  return differ == 0;
}

// What every answer carries: nothing of it may be framed, sniffed, read
// from another origin, or run from elsewhere.
void Secure(MHD_Response* response) {
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
  MHD_add_response_header(response, "Cross-Origin-Opener-Policy", "same-origin");
  // Scripts, styles and images may come only from this origin; inline styles and data: images are
  // the only exceptions.
  MHD_add_response_header(
      response, "Content-Security-Policy",
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

// Adds the type, caching and security headers, then queues the response and drops this reference
// to it, so the caller must not use `response` afterwards.
MHD_Result Queue(MHD_Connection* c, unsigned status, MHD_Response* response,
                 const char* content_type, const char* cache = "no-store") {
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cache);
  Secure(response);
  const MHD_Result queued = MHD_queue_response(c, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Text(MHD_Connection* c, unsigned status, const std::string& text,
                const char* content_type = "text/plain; charset=utf-8") {
  // MUST_COPY lets `text` go out of scope as soon as this returns.
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  // A 405 must say which methods are allowed.
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  return Queue(c, status, response, content_type);
}

// Called once for each query argument, in order. A key without "=" gets nullopt, which keeps "a"
// apart from "a=", and MHD_YES goes on to the next argument.
MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Arguments*>(cls)->emplace_back(
      key, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  return MHD_YES;
}

// `cls` is the Server given in Start. Upload data and the per-connection pointer go unused, and
// each call is answered at once.
MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
  return static_cast<MHD_Result>(static_cast<Server*>(cls)->Handle(c, url, method));
}

// The live reading as server-sent events: each state once, as it comes.
struct Events {
  Live* live;
  // The state last sent, which Next is given and which is compared with what Next returns.
  std::string sent;
};

// Each call waits in Next for up to kKeepAliveMs. An unchanged state is sent as an event-stream
// comment, which browsers ignore, and at 10 s it comes well within the 20 s idle limit.
ssize_t SendEvents(void* cls, uint64_t, char* buffer, size_t size) {
  Events* events = static_cast<Events*>(cls);
  const std::string next = events->live->Next(events->sent, kKeepAliveMs);
  if (events->live->stopped()) return MHD_CONTENT_READER_END_WITH_ERROR;
  std::string out =
      next == events->sent ? std::string(": still here\n\n") : "data: " + next + "\n\n";
  events->sent = next;
  // An event larger than the buffer libmicrohttpd offers ends the stream instead of being cut.
  if (out.size() > size) return MHD_CONTENT_READER_END_WITH_ERROR;
  std::memcpy(buffer, out.data(), out.size());
  return static_cast<ssize_t>(out.size());
}

// Called by libmicrohttpd when the stream ends or the connection closes. It balances the Join in
// Handle and frees what Handle allocated.
void EndEvents(void* cls) {
  Events* events = static_cast<Events*>(cls);
  events->live->Leave();
  delete events;
}

struct Download {
  Download(const Places& places, const Request& request, std::atomic<int>* count)
      : csv(places, request), downloads(count) {}
  ReadingsCsv csv;
  std::atomic<int>* downloads;
};

// Read gives the bytes written, 0 at the end of the history, or a negative count on failure.
ssize_t SendReadings(void* cls, uint64_t, char* buffer, size_t size) {
  Download* download = static_cast<Download*>(cls);
  const long got = download->csv.Read(buffer, size);
  // A history that cannot be read ends the answer short, never as if whole.
  if (got < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  return got == 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(got);
}

// Gives back the slot Handle took in downloads_, then returns freed heap memory to the system.
void EndReadings(void* cls) {
  Download* download = static_cast<Download*>(cls);
  --*download->downloads;
  delete download;
  malloc_trim(0);
}

std::string LogFile(const Places& places) { return LogFileIn(places.logs); }

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

// Stopping here ends the daemon's threads, which still reach this object, before its members go.
Server::~Server() { Stop(); }

bool Server::Start(int listen_fd, std::string* error) {
  // Both files are read before anything else, so a missing chart library fails Start before any
  // request can be served.
  if (!ReadFile(options_.chart_library + "/dygraph.min.js", &chart_library_, error) ||
      !ReadFile(options_.chart_library + "/dygraph.min.css", &chart_style_, error)) {
    return false;
  }
  // The buffer is zeroed and one byte is held back, so a truncated name still ends in a
  // terminator.
  char host[256] = "";
  gethostname(host, sizeof(host) - 1);
  // The page is named after the board.
  page_ = Embedded("index.html");
  // Replaces each "@BOARD@" (7 characters) with the escaped host name.
  for (std::size_t at; (at = page_.find("@BOARD@")) != std::string::npos;) {
    page_.replace(at, 7, HtmlEscaped(host));
  }
  script_ = Embedded("light_web.js");
  style_ = Embedded("light_web.css");
  // The static files change only with the package (or the chart library).
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const std::string* file : {&page_, &script_, &style_, &chart_library_, &chart_style_}) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(file->data()), static_cast<uInt>(file->size()));
  }
  char tag[32];
  std::snprintf(tag, sizeof(tag), "\"%08lx\"", static_cast<unsigned long>(crc));
  etag_ = tag;
  // Made before the daemon starts, so LiveOf can hand it out without a lock.
  live_ = std::make_unique<Live>(LogFile(options_.places));
  // More threads than connections would only make more arenas of memory.
  mallopt(M_ARENA_MAX, 2);
  // Uses the socket it is given, and MHD_OPTION_END closes the option list.
  daemon_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr,
      nullptr, &Access, this, MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_CONNECTION_LIMIT,
      kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_THREAD_STACK_SIZE, kThreadStack, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "the HTTP server could not start";
    return false;
  }
  return true;
}

// The first sensor's log maps to live_ without locking. Any other log gets one Live in lives_,
// shared by every request for it and kept until the server is destroyed.
Live* Server::LiveOf(const std::string& log_file) {
  if (log_file == LogFile(options_.places)) return live_.get();
  std::lock_guard<std::mutex> lock(lives_mutex_);
  std::unique_ptr<Live>& live = lives_[log_file];
  if (live == nullptr) live = std::make_unique<Live>(log_file);
  return live.get();
}

// The Lives are stopped first so that event streams waiting in Next see stopped() and end. daemon_
// is set to null so that a later call, such as the destructor's, does not stop the daemon again.
void Server::Stop() {
  if (live_ != nullptr) live_->Stop();
  {
    std::lock_guard<std::mutex> lock(lives_mutex_);
    for (auto& [file, live] : lives_) live->Stop();
  }
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

int Server::Handle(MHD_Connection* c, const char* url, const char* method) {
  if (!options_.password.empty()) {
    char* password = nullptr;
    // Both strings are allocated by libmicrohttpd and freed with MHD_free, whether or not they
    // match.
    char* user = MHD_basic_auth_get_username_password(c, &password);
    const bool given = user != nullptr;
    // Both compared, always: how long it takes says nothing of either.
    const bool right =
        SameSecret(user, options_.username) & SameSecret(password, options_.password);
    if (user != nullptr) MHD_free(user);
    if (password != nullptr) MHD_free(password);
    if (!right) {
      // A wrong guess waits; only this connection's thread does.
      if (given) std::this_thread::sleep_for(kWrongPasswordDelay);
      const std::string text = "Unauthorized: this board's page needs its user and password.\n";
      MHD_Response* response = MHD_create_response_from_buffer(
          text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
      Secure(response);
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
      // Answers 401 with a challenge for the realm "light-test". A request without credentials
      // gets it at once, with no wait.
      const MHD_Result queued = MHD_queue_basic_auth_fail_response(c, "light-test", response);
      MHD_destroy_response(response);
      return queued;
    }
  }
  Arguments arguments;
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &Collect, &arguments);
  Request request;
  Refusal refusal;
  // The refusal carries 404, 405 or 400, as ParseRequest chose.
  if (!ParseRequest(method, url, arguments, &request, &refusal)) {
    return Text(c, static_cast<unsigned>(refusal.status), refusal.message + "\n");
  }
  const char* type = ContentType(request.route);
  // A further sensor's logs and archive, where the request names one.
  Places places = options_.places;
  std::string unknown;
  // Only a named sensor is looked up; `unknown` says what was not found.
  if (!request.sensor.empty() &&
      !SensorPlaces(options_.places, request.sensor, &places, &unknown)) {
    return Text(c, MHD_HTTP_NOT_FOUND, "Not found: " + unknown + ".\n");
  }
  // The five static routes point at a prebuilt string, and every other route goes on to the second
  // switch.
  const std::string* file = nullptr;
  switch (request.route) {
    case Route::kPage:
      file = &page_;
      break;
    case Route::kScript:
      file = &script_;
      break;
    case Route::kStyle:
      file = &style_;
      break;
    case Route::kChartLibrary:
      file = &chart_library_;
      break;
    case Route::kChartStyle:
      file = &chart_style_;
      break;
    default:
      break;
  }
  if (file != nullptr) {
    const char* seen =
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
    // If-None-Match is compared as one whole string, so a list of tags or a weak tag gets the full
    // body.
    const bool same = seen != nullptr && etag_ == seen;
    // PERSISTENT serves the member strings without copying them; they live as long as the Server.
    MHD_Response* response =
        same ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
             : MHD_create_response_from_buffer(file->size(), const_cast<char*>(file->data()),
                                               MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag_.c_str());
    // no-cache makes the browser ask again each time, and it gets a 304 with no body while the
    // files are unchanged.
    return Queue(c, same ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response, type, "no-cache");
  }
  switch (request.route) {
    case Route::kNow:
      return Text(c, MHD_HTTP_OK, NowJsonAll(options_.places, LogClockNowMs()) + "\n", type);
    case Route::kEvents: {
      // Join here is matched by Leave in EndEvents. The Live is chosen by the sensor's own log.
      Live* live = LiveOf(LogFile(places));
      live->Join();
      MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 256, &SendEvents,
                                                                 new Events{live, ""}, &EndEvents);
      return Queue(c, MHD_HTTP_OK, response, type);
    }
    case Route::kReadings: {
      // The increment reserves a slot first: with four downloads under way the fifth sees 5 > 4,
      // gives its slot back and gets a 503.
      if (++downloads_ > kDownloads) {
        --downloads_;
        return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "Busy: " + std::to_string(kDownloads) +
                        " downloads of readings are under way; try again when one is done.\n");
      }
      // The Download is freed, and its slot given back, in EndReadings. Data is sent in blocks of
      // up to 32 KiB.
      MHD_Response* response = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, 32768, &SendReadings, new Download(places, request, &downloads_),
          &EndReadings);
      MHD_add_response_header(response, "Content-Disposition",
                              "attachment; filename=\"light.csv\"");
      return Queue(c, MHD_HTTP_OK, response, type);
    }
    default: {
      std::string body, error;
      bool made;
      {
        // One at a time: each takes memory and a core for its moment.
        std::lock_guard<std::mutex> lock(history_);
        if (request.route == Route::kDaily) {
          made = DailyCsv(places, request, &body, &error);
        } else if (request.route == Route::kPlants) {
          made = PlantsJson(BoardSources(places), LogClockNowMs(), 0, &body, &error);
        } else {
          made = ChartJson(places, request, LogClockNowMs(), &body, &error);
        }
      }
      // Runs after the lock is released, to return the memory that building the answer took.
      malloc_trim(0);
      // A history that cannot be read gives a 500 with its reason, never a partial table.
      if (!made) {
        return Text(c, MHD_HTTP_INTERNAL_SERVER_ERROR,
                    "The history could not be read: " + error + "\n");
      }
      return Text(c, MHD_HTTP_OK, body, type);
    }
  }
}
