#ifndef LIGHT_TEST_SRC_LOG_LOG_H_
#define LIGHT_TEST_SRC_LOG_LOG_H_

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

// The application log: every message goes to a rotating file beside the
// executable and, in the same words, to standard output.

// Process-wide holder of the file logger, created by the first message.
class AppLogger {
 public:
  static constexpr const char* kLoggerName = "log";
  static constexpr std::size_t kMaxFileSize = 10485760;  // 10 MiB
  static constexpr std::size_t kMaxFiles = 2;
  // The executable's path is read into a zero-filled buffer of this size,
  // so at most one byte less than this is ever used.
  static constexpr std::size_t kExePathBufferSize = 2048;

  static AppLogger& Instance();

  // The file logger, or null when the log file could not be opened: the
  // console then carries the messages alone.
  std::shared_ptr<spdlog::logger> logger() const { return logger_; }
  // Whether readings go to standard output too: not when it is the journal,
  // where a line a second would crowd out what the journal is for and cost
  // the card a second copy of every reading.
  bool readings_to_console() const { return readings_to_console_; }

  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

 private:
  AppLogger();
  ~AppLogger();

  std::shared_ptr<spdlog::logger> logger_;
  bool readings_to_console_ = true;
};

// Where the log file of an executable at `exe_path` lives: "logs/" in the
// executable's directory, named after the executable with ".log" appended.
// The path is first cut to what the executable-path buffer can hold.
std::string LogFilePath(std::string_view exe_path);
// A further sensor's: the same file name in a folder of the sensor's own,
// "logs/NAME/", so that every reader of the one sensor's log reads it.
std::string SensorLogFilePath(std::string_view exe_path, const std::string& sensor);

// The directory of this executable's log ("logs" beside it).
std::string LogDirectory();

// A further sensor's own log: its messages and readings to its file only
// (the console, the journal under the service, is the first sensor's).
// Null when the file cannot be opened: said once on standard error.
std::shared_ptr<spdlog::logger> OpenSensorLog(const std::string& sensor);

namespace applog {

// The wall clock for a log line. Read by the system's own call, built with
// 64-bit time, rather than through the C++ library: on boards whose C++
// library still keeps 32-bit time (Debian 12's armhf) the standard clock
// fails after January 2038.
spdlog::log_clock::time_point Now();

// Whether `journal_stream`, the value of JOURNAL_STREAM, names the stream
// with this device and inode. systemd sets it ("DEVICE:INODE") for a service
// whose output it connects to the journal; a process started from there with
// its output elsewhere (a pipe, a terminal) inherits it but is not that stream.
bool NamesStream(const char* journal_stream, std::uint64_t device, std::uint64_t inode);

// What a message is: one of the tool's own (to the file and the console), or
// a reading (to the file, and to the console unless that is the journal).
enum class Kind { kMessage, kReading };

// Writes one formatted message to the file logger, then to spdlog's default
// (console) logger. The message is formatted once, so the arguments are
// evaluated and formatted exactly once whatever the number of outputs.
// `own`, where given, is a further sensor's log, which takes the message
// instead of the application log and the console.
template <typename... Args>
void WriteTo(spdlog::logger* own, spdlog::source_loc location, spdlog::level::level_enum level,
             Kind kind, fmt::format_string<Args...> format, Args&&... args) {
  if (own != nullptr) {
    if (own->should_log(level)) {
      fmt::memory_buffer message;
      fmt::vformat_to(std::back_inserter(message), fmt::string_view(format),
                      fmt::make_format_args(args...));
      own->log(Now(), location, level, spdlog::string_view_t(message.data(), message.size()));
    }
    return;
  }
  const AppLogger& app = AppLogger::Instance();
  std::shared_ptr<spdlog::logger> file = app.logger();
  spdlog::logger* console = spdlog::default_logger_raw();
  const bool to_file = file && file->should_log(level);
  const bool to_console = console != nullptr && console->should_log(level) &&
                          (kind == Kind::kMessage || app.readings_to_console());
  if (!to_file && !to_console) return;

  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), fmt::string_view(format),
                  fmt::make_format_args(args...));
  const spdlog::string_view_t text(message.data(), message.size());
  // Each output reads the clock when it takes the line, as spdlog would.
  if (to_file) file->log(Now(), location, level, text);
  if (to_console) console->log(Now(), location, level, text);
}

// A message for the console alone (the journal, under the service): what
// concerns the run of several sensors, in no sensor's log.
template <typename... Args>
void WriteConsole(spdlog::source_loc location, spdlog::level::level_enum level,
                  fmt::format_string<Args...> format, Args&&... args) {
  spdlog::logger* console = spdlog::default_logger_raw();
  if (console == nullptr || !console->should_log(level)) return;
  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), fmt::string_view(format),
                  fmt::make_format_args(args...));
  console->log(Now(), location, level, spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace applog

#define LOG_CONSOLE(severity, ...)                                                  \
  ::applog::WriteConsole(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, \
                         ::spdlog::level::severity, __VA_ARGS__)

// The dual log statement, carrying the statement's own source location.
#define LOG_KIND_TO(own, kind, level, ...)                                                       \
  ::applog::WriteTo(own, ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, kind, \
                    __VA_ARGS__)
#define LOG_KIND_AT(kind, level, ...) LOG_KIND_TO(nullptr, kind, level, __VA_ARGS__)
#define LOG_AT(level, ...) LOG_KIND_AT(::applog::Kind::kMessage, level, __VA_ARGS__)
#define LOG_INFO(...) LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_ERROR(...) LOG_AT(::spdlog::level::err, __VA_ARGS__)
// A reading, at info level: to the file always, to the console as above.
#define LOG_READING(...) LOG_KIND_AT(::applog::Kind::kReading, ::spdlog::level::info, __VA_ARGS__)

#endif  // LIGHT_TEST_SRC_LOG_LOG_H_
