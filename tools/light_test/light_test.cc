// Measures ambient light once a second and logs it, beside the executable
// and on standard output, until killed.

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "illuminance/illuminance.h"
#include "log/log.h"
#include "settings/settings.h"

namespace {

// The tool's settings; LIGHT_TEST_CONFIG names another file (by hand, in
// tests). No file, or no setting in it: factor 1.
constexpr const char* kSettingsFile = "/etc/light-test/light-test.conf";
constexpr int kExitConfig = 78;  // EX_CONFIG: systemd says the settings are wrong

}  // namespace

int main() {
  const char* named = std::getenv("LIGHT_TEST_CONFIG");
  const std::string settings = named != nullptr && *named != '\0' ? named : kSettingsFile;
  std::map<std::string, std::string> values;
  std::string error;
  // A setting that cannot be used stops the tool before it measures: a typo
  // must not become a year of readings with the wrong factor.
  if (!ReadSettings(settings, {DecimalKey("calibration", 0.1, 10)}, &values, &error)) {
    LOG_ERROR("Cannot measure with these settings: {}", error);
    return kExitConfig;
  }
  const bool calibrated = values.count("calibration") > 0;
  const double factor = calibrated ? std::strtod(values["calibration"].c_str(), nullptr) : 1.0;

  Illuminance illuminance;
  illuminance.set_calibration(factor);
  if (!illuminance.Open()) return -1;
  // Before the first reading: the log says how its readings were made.
  if (calibrated) LOG_INFO("Calibration factor {} from {}.", factor, settings);
  for (;;) {
    LOG_READING("current illuminance: {:.2f}", illuminance.Read());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
