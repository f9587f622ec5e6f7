// Measures ambient light once a second and logs it, beside the executable
// and on standard output, until killed.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "illuminance/illuminance.h"
#include "log/log.h"
#include "settings/settings.h"

namespace {

constexpr int kExitConfig = 78;  // EX_CONFIG: systemd says the settings are wrong

}  // namespace

int main() {
  // LIGHT_TEST_CONFIG names another settings file: by hand, and in tests.
  const char* named = std::getenv("LIGHT_TEST_CONFIG");
  const std::string path = named != nullptr && *named != '\0' ? named : kToolSettingsFile;
  ToolSettings settings;
  std::string error;
  // A setting that cannot be used stops the tool before it measures: a typo
  // must not become a year of readings with the wrong factor.
  if (!ReadToolSettings(path, &settings, &error)) {
    LOG_ERROR("Cannot measure with these settings: {}", error);
    return kExitConfig;
  }

  Illuminance illuminance;
  illuminance.set_calibration(settings.calibration);
  if (!illuminance.Open()) return -1;
  // Before the first reading: the log says how its readings were made.
  if (settings.calibrated) {
    LOG_INFO("Calibration factor {} from {}.", settings.calibration, path);
  }
  // What the readers' daily light integral and day length take from the
  // readings after it, so that a log copied off the board gives the same.
  if (settings.light_source_set) {
    LOG_INFO("Light source {} ({} lx per umol/m2/s) from {}.", settings.light_source.name,
             settings.light_source.lux_per_umol, path);
  }
  if (settings.day_length_set) {
    LOG_INFO("Day length threshold {} lx from {}.", settings.day_length_lux, path);
  }
  for (;;) {
    LOG_READING("current illuminance: {:.2f}", illuminance.Read());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
