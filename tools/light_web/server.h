#ifndef LIGHT_TEST_TOOLS_LIGHT_WEB_SERVER_H_
#define LIGHT_TEST_TOOLS_LIGHT_WEB_SERVER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "data.h"
#include "live.h"

struct MHD_Connection;
struct MHD_Daemon;

struct ServerOptions {
  Places places;
  // Basic authentication of every request where a password is set.
  std::string username = "light-test";
  std::string password;
  // Debian's libjs-dygraphs, served from the board.
  std::string chart_library = "/usr/share/javascript/dygraphs";
};

// The board's page over HTTP (libmicrohttpd, a thread for each connection,
// with limits on connections, on those from one address, on the size of a
// request and on idle time). Read-only: nothing a request says names a file.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `listen_fd`, a bound and listening socket; false, with
  // `error` set, when the page cannot be made or the server started.
  bool Start(int listen_fd, std::string* error);
  void Stop();

  // A request, as libmicrohttpd hands it over: MHD_YES or MHD_NO.
  int Handle(MHD_Connection* connection, const char* url, const char* method);

 private:
  ServerOptions options_;
  std::string page_, script_, style_, chart_library_, chart_style_;
  std::string etag_;
  // The reading as logged, of the first sensor and of each other one a page
  // follows (made when first asked for, kept while the server runs).
  Live* LiveOf(const std::string& log_file);
  std::unique_ptr<Live> live_;
  std::mutex lives_mutex_;
  std::map<std::string, std::unique_ptr<Live>> lives_;
  std::mutex history_;             // one chart or table of the history at a time
  std::atomic<int> downloads_{0};  // readings.csv under way
  MHD_Daemon* daemon_ = nullptr;
};

#endif  // LIGHT_TEST_TOOLS_LIGHT_WEB_SERVER_H_
