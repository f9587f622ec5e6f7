#include "log/log.h"

#include <spdlog/details/synchronous_factory.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/whole_line_file_sink.h"

namespace {

constexpr const char* kLogDirectory = "logs/";
constexpr const char* kLogExtension = ".log";
constexpr const char* kDefaultFileName = "log.log";
constexpr const char* kExeLink = "/proc/self/exe";

// spdlog does not say why it could not create the log directory: its error
// names only the file. Asking again gives the reason.
std::string DirectoryFailure(const std::string& log_path) {
  const std::string directory = log_path.substr(0, log_path.rfind('/'));
  struct stat info;
  if (stat(directory.c_str(), &info) == 0 || mkdir(directory.c_str(), 0755) == 0) return "";
  return "; cannot create " + directory + ": " + std::strerror(errno);
}

}  // namespace

std::string LogFilePath(std::string_view exe_path) {
  exe_path = exe_path.substr(0, AppLogger::kExePathBufferSize - 1);
  std::string directory;
  std::string file_name = kDefaultFileName;
  const std::size_t slash = exe_path.rfind('/');
  if (slash != std::string_view::npos) {
    directory = exe_path.substr(0, slash + 1);
    file_name = exe_path.substr(slash + 1);
  }
  return directory + kLogDirectory + file_name + kLogExtension;
}

std::string SensorLogFilePath(std::string_view exe_path, const std::string& sensor) {
  const std::string path = LogFilePath(exe_path);
  const std::size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + sensor + path.substr(slash);
}

namespace {

std::string ExePath() {
  char exe_path[AppLogger::kExePathBufferSize] = {};
  const ssize_t length = readlink(kExeLink, exe_path, sizeof(exe_path) - 1);
  return std::string(exe_path, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The application's logger is spdlog's registered one; a further sensor's is
// its own, under the same name, so that its lines are the one sensor's.
std::shared_ptr<spdlog::logger> OpenFileLog(const std::string& path, bool registered) {
  // A log file that cannot be opened must not end the measuring: say so once.
  std::shared_ptr<spdlog::logger> logger;
  try {
    if (registered) {
      logger = spdlog::synchronous_factory::create<WholeLineFileSink>(
          AppLogger::kLoggerName, path, AppLogger::kMaxFileSize, AppLogger::kMaxFiles);
    } else {
      logger = std::make_shared<spdlog::logger>(
          AppLogger::kLoggerName,
          std::make_shared<WholeLineFileSink>(path, AppLogger::kMaxFileSize, AppLogger::kMaxFiles));
    }
  } catch (const spdlog::spdlog_ex& error) {
    std::fprintf(stderr, "Log file unavailable, logging to standard output only: %s%s\n",
                 error.what(), DirectoryFailure(path).c_str());
    return nullptr;
  }
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

}  // namespace

std::string LogDirectory() {
  const std::string path = LogFilePath(ExePath());
  return path.substr(0, path.rfind('/'));
}

std::shared_ptr<spdlog::logger> OpenSensorLog(const std::string& sensor) {
  return OpenFileLog(SensorLogFilePath(ExePath(), sensor), false);
}

bool applog::NamesStream(const char* journal_stream, std::uint64_t device, std::uint64_t inode) {
  if (journal_stream == nullptr) return false;
  unsigned long long named_device = 0, named_inode = 0;
  char rest = 0;
  return std::sscanf(journal_stream, "%llu:%llu%c", &named_device, &named_inode, &rest) == 2 &&
         named_device == device && named_inode == inode;
}

spdlog::log_clock::time_point applog::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return spdlog::log_clock::time_point(std::chrono::duration_cast<spdlog::log_clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

AppLogger& AppLogger::Instance() {
  static AppLogger instance;
  return instance;
}

AppLogger::AppLogger() {
  // spdlog's registry must be complete before this object is, so that it is
  // destroyed after it and the destructor's drop_all() always finds it.
  spdlog::default_logger_raw();

  struct stat out;
  readings_to_console_ =
      !(fstat(STDOUT_FILENO, &out) == 0 &&
        applog::NamesStream(std::getenv("JOURNAL_STREAM"), out.st_dev, out.st_ino));

  // The console then carries the messages alone.
  logger_ = OpenFileLog(LogFilePath(ExePath()), true);
}

AppLogger::~AppLogger() { spdlog::drop_all(); }
