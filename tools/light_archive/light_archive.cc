// Keeps every line that light_test logged, by local date, in gzip files that
// outlive the tool's rotation: ARCHIVE/YYYY/YYYY-MM-DD.log.gz. Each run takes
// what was logged since the last one, from the live log file and its rotated
// siblings, and exits.
//
// The command line and the settings; the run itself is archiver.h's.

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "archiver.h"
#include "light_log/files.h"
#include "settings/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: light_archive [--logs DIR] [--archive DIR] [--config FILE]\n"
    "  --logs DIR      the tool's logs (default /opt/light-test/bin/logs)\n"
    "  --archive DIR   the archive (default /var/lib/light-test/archive)\n"
    "  --config FILE   settings (default /etc/light-test/archive.conf)\n"
    "  -h, --help      this help\n";

constexpr int kExitUsage = 2;
constexpr int kExitConfig = 78;  // EX_CONFIG: systemd says the settings are wrong

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "light_archive: %s\n", message.c_str());
  return status;
}

// Its settings, under the rules of every settings file of the package. No
// file: the defaults.
bool ReadArchiveSettings(const std::string& path, ArchiveSettings* settings, std::string* error) {
  std::map<std::string, std::string> values;
  if (!ReadSettings(path,
                    {WholeNumberKey("min_free_mib", 1 << 20, "MiB"),
                     WholeNumberKey("keep_days", 36500, "days")},
                    &values, error)) {
    return false;
  }
  if (values.count("min_free_mib") > 0) {
    settings->min_free_mib = std::strtoull(values["min_free_mib"].c_str(), nullptr, 10);
  }
  if (values.count("keep_days") > 0) {
    settings->keep_days = std::strtoll(values["keep_days"].c_str(), nullptr, 10);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"logs", required_argument, nullptr, 'l'},
      {"archive", required_argument, nullptr, 'a'},
      {"config", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string logs = "/opt/light-test/bin/logs";
  std::string archive = "/var/lib/light-test/archive";
  std::string config = "/etc/light-test/archive.conf";
  opterr = 0;  // errors are said in one line of our own
  for (int c; (c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'l':
        logs = optarg;
        break;
      case 'a':
        archive = optarg;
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
  ArchiveSettings settings;
  std::string error;
  if (!ReadArchiveSettings(config, &settings, &error)) return Fail(error, kExitConfig);
  // Paths as given, without a trailing slash, for the commit's names.
  while (archive.size() > 1 && archive.back() == '/') archive.pop_back();
  // Each sensor's logs into its own archive: the first sensor's as ever,
  // the others' in folders of their names, with the names for the readers.
  int status = 0;
  std::string names;
  for (const SensorLogDir& sensor : SensorLogDirs(logs)) {
    const std::string folder = sensor.folder.empty() ? "" : "/" + sensor.folder;
    // A sensor named but never found has no log yet.
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::exists(logs + folder + "/light_test.log", ec))
      continue;
    const int done = Archiver(logs + folder, archive + folder, settings).Run();
    status = status == 0 ? done : status;
    if (!sensor.name.empty())
      names += sensor.name + " " + (folder.empty() ? "." : sensor.folder) + "\n";
  }
  if (!names.empty() && !WriteSettingsFile(archive + "/sensors", names, &error)) {
    return Fail(error, 1);
  }
  return status;
}
