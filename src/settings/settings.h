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
bool ParseSettings(const std::string& text, const std::string& path,
                   const std::vector<SettingKey>& keys, std::map<std::string, std::string>* values,
                   std::string* error);
// The text of the file at `path`; empty when there is none.
bool ReadSettingsText(const std::string& path, std::string* text, std::string* error);
// Replaces the file at `path` with `text`, whole: a power cut leaves the old
// file or the new one. The new file keeps the old one's owner and mode.
bool WriteSettingsFile(const std::string& path, const std::string& text, std::string* error);

// The tool's own settings: the factor its readings are multiplied by, a
// calibration against a lux meter. No file, or no setting: none.
constexpr const char* kToolSettingsFile = "/etc/light-test/light-test.conf";
struct ToolSettings {
  bool calibrated = false;
  double calibration = 1.0;
};
bool ReadToolSettings(const std::string& path, ToolSettings* settings, std::string* error);
bool ParseToolSettings(const std::string& text, const std::string& path, ToolSettings* settings,
                       std::string* error);

#endif  // LIGHT_TEST_SRC_SETTINGS_SETTINGS_H_
