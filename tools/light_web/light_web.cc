// Serves the board's light as a page: the reading as the tool logs it, and
// the charts and tables of the logs and the archive, read-only, to any
// browser on the network. Under systemd it takes the socket that
// light-test-web.socket passes it and binds nothing itself.

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "server.h"
#include "settings/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: light_web [--listen ADDR:PORT] [--logs DIR] [--archive DIR] [--config FILE]\n"
    "  --listen ADDR:PORT  where to serve (default: the socket systemd passes, else the\n"
    "                      setting 'listen', else [::]:8423; e.g. 0.0.0.0:8423, [::1]:8423)\n"
    "  --logs DIR          the tool's logs (default /opt/light-test/bin/logs)\n"
    "  --archive DIR       the archive (default /var/lib/light-test/archive)\n"
    "  --config FILE       settings (default /etc/light-test/web.conf)\n"
    "  -h, --help          this help\n";

// Bad command lines exit 2, bad settings exit 78, and anything else that fails exits 1 through
// Fail's default.
constexpr int kExitUsage = 2;
constexpr int kExitConfig = 78;  // EX_CONFIG: systemd says the settings are wrong
constexpr const char* kDefaultListen = "[::]:8423";
constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// Prints one line, prefixed with the program's name, to stderr and returns `status`, so main can
// `return Fail(...)`.
int Fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "light_web: %s\n", message.c_str());
  return status;
}

// "ADDR:PORT", ADDR an IPv4 address or an IPv6 one in brackets.
bool ParseListen(const std::string& text, sockaddr_storage* address, socklen_t* length) {
  // The last colon is taken, so the colons inside a bracketed IPv6 address stay in the host. The
  // port must be 1 to 5 digits: colon + 6 < size refuses a sixth. For "[::1]:8423", the colon is
  // at 5, the port is 8423 and the host is "::1".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size() ||
      text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    return false;
  }
  const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (port < 1 || port > 65535) return false;
  std::string host = text.substr(0, colon);
  *address = {};
  // An unbracketed IPv6 address, such as "::1:8423", falls through to IPv4 parsing and is refused.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* six = reinterpret_cast<sockaddr_in6*>(address);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
    *length = sizeof(*six);
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &six->sin6_addr) == 1;
  }
  auto* four = reinterpret_cast<sockaddr_in*>(address);
  four->sin_family = AF_INET;
  four->sin_port = htons(static_cast<std::uint16_t>(port));
  *length = sizeof(*four);
  return inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1;
}

// Checks the text only; both the --listen option and the 'listen' setting are tested with it
// before Listen is called.
bool ValidListen(const std::string& text) {
  sockaddr_storage address;
  socklen_t length;
  return ParseListen(text, &address, &length);
}

// A listening socket on `text`; -1, with `error` set, when it cannot be had.
int Listen(const std::string& text, std::string* error) {
  sockaddr_storage address;
  socklen_t length = 0;
  ParseListen(text, &address, &length);
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1, off = 0;
  if (fd >= 0) {
    // Lets a restarted server bind while the previous one's connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // [::] takes IPv4 too, as the socket unit's does.
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 64) != 0) {
    *error = "cannot listen on " + text + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The socket systemd passed (socket activation), or -1.
int PassedSocket() {
  // A LISTEN_PID that differs from ours means the variables were inherited, not meant for this
  // process. They are removed so later children do not take them.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != getpid() ||
      std::strtol(fds, nullptr, 10) < 1) {
    return -1;
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  int listening = 0;
  socklen_t size = sizeof(listening);
  // Only fd 3 is used, and only if it is a listening socket; otherwise main binds its own.
  if (getsockopt(kFirstPassedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      listening == 0) {
    return -1;
  }
  return kFirstPassedFd;
}

std::string SocketName(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // Stays "?" if inet_ntop fails.
  char host[INET6_ADDRSTRLEN] = "?";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  if (address.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &six->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(six->sin6_port));
  }
  const auto* four = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &four->sin_addr, host, sizeof(host));
  return std::string(host) + ":" + std::to_string(ntohs(four->sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"listen", required_argument, nullptr, 'l'},  {"logs", required_argument, nullptr, 'g'},
      {"archive", required_argument, nullptr, 'a'}, {"config", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
  };
  ServerOptions options;
  options.places = {"/opt/light-test/bin/logs", "/var/lib/light-test/archive"};
  std::string listen, config = "/etc/light-test/web.conf";
  // Together with the leading ':' in the option string, a missing value gives ':' and an unknown
  // option gives '?', each reported by Fail.
  opterr = 0;  // errors are said in one line of our own
  for (int c; (c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'l':
        listen = optarg;
        if (!ValidListen(listen)) {
          return Fail("--listen takes ADDR:PORT, such as 0.0.0.0:8423 or [::]:8423", kExitUsage);
        }
        break;
      case 'g':
        options.places.logs = optarg;
        break;
      case 'a':
        options.places.archive = optarg;
        break;
      case 'c':
        config = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      case ':':
        return Fail(std::string(argv[optind - 1]) + " needs a value", kExitUsage);
      default:
        return Fail(std::string("unknown option ") + argv[optind - 1] + " (see --help)",
                    kExitUsage);
    }
  }
  if (optind < argc) return Fail(std::string("no argument is taken: ") + argv[optind], kExitUsage);

  std::map<std::string, std::string> settings;
  const auto text = [](const std::string& value) {
    return value.size() <= 256 && value.find_first_of("\t") == std::string::npos;
  };
  std::string error;
  // Each setting is checked by its test, and a bad file exits 78. Settings that are absent keep
  // the defaults set above.
  if (!ReadSettings(
          config,
          {{"listen", ValidListen, "an address and port, such as 0.0.0.0:8423 or [::]:8423"},
           {"username",
            [&](const std::string& v) { return text(v) && v.find(':') == std::string::npos; },
            "a name of at most 256 characters, without ':'"},
           {"password", text, "at most 256 characters"}},
          &settings, &error)) {
    return Fail(error, kExitConfig);
  }
  if (settings.count("username") > 0) options.username = settings["username"];
  if (settings.count("password") > 0) options.password = settings["password"];

  // Signals are taken by this thread alone, in sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  // Blocked before the server starts any thread, so the threads it creates inherit the mask and
  // these signals reach only sigwait. Ignoring SIGPIPE makes a write to a closed client fail
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int fd = -1;
  std::string where;
  // An explicit --listen wins over the passed socket, which wins over the 'listen' setting, which
  // wins over the default.
  if (listen.empty() && (fd = PassedSocket()) >= 0) {
    where = " (the socket systemd passed)";
  } else {
    if (listen.empty()) listen = settings.count("listen") > 0 ? settings["listen"] : kDefaultListen;
    fd = Listen(listen, &error);
    // A board without IPv6 serves IPv4 only.
    if (fd < 0 && listen == kDefaultListen && errno == EAFNOSUPPORT)
      fd = Listen("0.0.0.0:8423", &error);
    if (fd < 0) return Fail(error);
  }
  Server server(options);
  if (!server.Start(fd, &error)) return Fail(error);
  std::printf("Serving the light of %s and %s on http://%s/%s%s.\n", options.places.logs.c_str(),
              options.places.archive.c_str(), SocketName(fd).c_str(), where.c_str(),
              options.password.empty() ? "" : ", with a password");
  // Flushed so the line appears at once even when stdout is a pipe or the journal.
  std::fflush(stdout);
  int signal_number = 0;
  // Blocks until SIGTERM, SIGINT or SIGHUP. Each of them stops the server and exits 0.
  sigwait(&stop, &signal_number);
  server.Stop();
  return 0;
}
