#ifndef LIGHT_TEST_SRC_SETTINGS_SETTINGS_H_
#define LIGHT_TEST_SRC_SETTINGS_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The settings files in /etc/light-test: "key = value" lines, "#" comments
// on lines of their own, each key at most once.

struct SettingKey {
  std::string name;
  // Whether a value will do, and what it must be where it will not ("a whole
  // number from 0 to 36500 (days)").
  std::function<bool(const std::string& value)> valid;
  std::string must_be;
  // Set for a family of keys, "name.SENSOR": `name` is then its first part,
  // "name.", and this says whether the rest will do.
  std::function<bool(const std::string& rest)> family = nullptr;
};

// A key whose value is a whole number from 0 to `most`; `unit` follows the
// range in the message ("days").
SettingKey WholeNumberKey(const std::string& name, std::uint64_t most, const std::string& unit);

// A key whose value is a decimal number from `least` to `most`, written
// plainly: digits, and a point and more digits if need be ("1.25", "3").
SettingKey DecimalKey(const std::string& name, double least, double most);

// Reads the file at `path` into `values` (by key, each one set); no file is
// no setting. False, with a message that names the file and the line, when
// a line is not a setting of `keys`.
bool ReadSettings(const std::string& path, const std::vector<SettingKey>& keys,
                  std::map<std::string, std::string>* values, std::string* error);
// The same for a file's text (`path` names it in messages).
// `lines`, where given, gets each key's line number.
bool ParseSettings(const std::string& text, const std::string& path,
                   const std::vector<SettingKey>& keys, std::map<std::string, std::string>* values,
                   std::string* error, std::map<std::string, int>* lines = nullptr);
// The text of the file at `path`; empty when there is none.
bool ReadSettingsText(const std::string& path, std::string* text, std::string* error);
// Replaces the file at `path` with `text`, whole: a power cut leaves the old
// file or the new one. The new file keeps the old one's owner and mode.
bool WriteSettingsFile(const std::string& path, const std::string& text, std::string* error);

// The light a lux stands for, as photons plants use: lux per µmol m⁻² s⁻¹
// of photosynthetic photons, by the lamp's spectrum (Thimijan and Heins,
// HortScience 1983). `name` is one of the table's, or the number as given.
struct LightSource {
  std::string name = "sunlight";
  double lux_per_umol = 54;
};
// Takes "sunlight", "incandescent", "fluorescent", "high-pressure-sodium",
// "metal-halide", or a plain decimal number from 1 to 200 (a lamp's own
// figure); false for anything else.
bool ParseLightSource(const std::string& text, LightSource* source);
// The table's name for a lux per µmol m⁻² s⁻¹, or "" where none has it.
std::string LightSourceName(double lux_per_umol);
// What ParseLightSource takes, for messages.
extern const char* const kLightSourceMustBe;

// A sensor's place on the board, as the search names it: "i2c1-23",
// "i2c1-mux70.3-5c".
bool IsSensorLocation(const std::string& text);
// A name a user may give a sensor: it becomes a folder's name, a part of
// MQTT topics, Home Assistant's IDs, JSON and Prometheus labels, so 1 to 32
// of letters, digits, "_", "-" and ".", beginning with a letter or digit,
// and never a location's (which names another place), digits alone (a
// year's folder in the archive), "sensors" or "position".
bool IsSensorName(const std::string& text);

// The tool's own settings: the factor its readings are multiplied by, a
// calibration against a lux meter; the light source and the light from
// which a time counts toward the day length, for the readers' daily light
// integral. No file, or no setting: none (sunlight, 10 lx).
constexpr const char* kToolSettingsFile = "/etc/light-test/light-test.conf";
constexpr double kDefaultDayLengthLux = 10;
struct ToolSettings {
  bool calibrated = false;
  double calibration = 1.0;
  bool light_source_set = false;
  LightSource light_source;
  bool day_length_set = false;
  double day_length_lux = kDefaultDayLengthLux;
  // Several sensors: which to measure, by name or location (none said: all
  // found); the names given, by location; calibrations by name or location
  // (a sensor's own, else "calibration" for the first sensor).
  std::vector<std::string> sensors;
  std::map<std::string, std::string> names;
  std::map<std::string, double> calibrations;
};
bool ReadToolSettings(const std::string& path, ToolSettings* settings, std::string* error);
bool ParseToolSettings(const std::string& text, const std::string& path, ToolSettings* settings,
                       std::string* error);

#endif  // LIGHT_TEST_SRC_SETTINGS_SETTINGS_H_
