/*
 * Reads, checks and writes "key = value" settings files. ReadSettingsText loads the text, where a
 * missing file reads as empty. ParseSettings checks each line against a list of SettingKey
 * entries, each with a validity predicate and, for a family such as "name.PLACE", a suffix
 * predicate. ParseToolSettings declares the tool's keys and turns the accepted values into a
 * ToolSettings. WriteSettingsFile replaces a file through a scratch file and a rename.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

namespace {

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF endings parses like
// one with LF; an all-blank line gives "".
std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

}  // namespace

SettingKey WholeNumberKey(const std::string& name, std::uint64_t most, const std::string& unit) {
  const auto valid = [most](const std::string& value) {
    char* end = nullptr;
    errno = 0;
    // strtoull would accept leading blanks or a sign; the digit-only test rejects those, and errno
    // catches numbers too large for unsigned long long. Empty values never get here, because
    // ParseSettings rejects them first.
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    return value.find_first_not_of("0123456789") == std::string::npos && errno == 0 &&
           number <= most;
  };
  return {name, valid, "a whole number from 0 to " + std::to_string(most) + " (" + unit + ")"};
}

namespace {

// A plain decimal ("1.25", "3") from `least` to `most`: what strtod would
// also take ("1e0", "0x2", ".5") is no setting.
bool PlainDecimal(const std::string& value, double least, double most) {
  // With no point, the fraction counts as "1" so that a whole number such as "3" passes the digit
  // test, while "1." (empty fraction) and ".5" (empty whole part) fail.
  const std::size_t point = value.find('.');
  const std::string whole = value.substr(0, point);
  const std::string fraction = point == std::string::npos ? "1" : value.substr(point + 1);
  const auto digits = [](const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(whole) || !digits(fraction) || value.size() > 20) return false;
  const double number = std::strtod(value.c_str(), nullptr);
  return number >= least && number <= most;
}

// Lux per µmol m⁻² s⁻¹ (Thimijan and Heins 1983).
constexpr struct {
  const char* name;
  double lux_per_umol;
} kLightSources[] = {
    {"sunlight", 54},     {"incandescent", 50}, {"fluorescent", 74}, {"high-pressure-sodium", 82},
    {"metal-halide", 71},
};

}  // namespace

const char* const kLightSourceMustBe =
    "one of sunlight, incandescent, fluorescent, high-pressure-sodium, metal-halide, or a lamp's "
    "lux per umol/m2/s, a decimal number from 1 to 200";

bool ParseLightSource(const std::string& text, LightSource* source) {
  // Names match exactly and are case-sensitive; a known name keeps its table value.
  for (const auto& known : kLightSources) {
    if (text == known.name) {
      *source = {known.name, known.lux_per_umol};
      return true;
    }
  }
  // Any other text must be a plain decimal from 1 to 200, and the source keeps the text as its
  // name, so "60" becomes {"60", 60}.
  if (!PlainDecimal(text, 1, 200)) return false;
  *source = {text, std::strtod(text.c_str(), nullptr)};
  return true;
}

// Reverse lookup by exact equality: 54 gives "sunlight", 60 gives "".
std::string LightSourceName(double lux_per_umol) {
  for (const auto& known : kLightSources) {
    if (known.lux_per_umol == lux_per_umol) return known.name;
  }
  return "";
}

SettingKey DecimalKey(const std::string& name, double least, double most) {
  const auto valid = [least, most](const std::string& value) {
    return PlainDecimal(value, least, most);
  };
  return {name, valid, fmt::format("a decimal number from {} to {}", least, most)};
}

bool ReadSettingsText(const std::string& path, std::string* text, std::string* error) {
  text->clear();
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    // A missing file is no error: the text stays empty, so every setting keeps its default.
    if (errno == ENOENT) return true;
    *error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof(block), file)) > 0;)
    text->append(block, got);
  std::fclose(file);
  return true;
}

bool ReadSettings(const std::string& path, const std::vector<SettingKey>& keys,
                  std::map<std::string, std::string>* values, std::string* error) {
  std::string text;
  return ReadSettingsText(path, &text, error) && ParseSettings(text, path, keys, values, error);
}

bool ParseSettings(const std::string& text, const std::string& path,
                   const std::vector<SettingKey>& keys, std::map<std::string, std::string>* values,
                   std::string* error, std::map<std::string, int>* lines) {
  std::string known_names;
  for (const SettingKey& k : keys) {
    // Only for error messages: a family key is shown with "SENSOR" appended, such as
    // "name.SENSOR".
    known_names += (known_names.empty() ? "" : ", ") + k.name + (k.family ? "SENSOR" : "");
  }
  std::istringstream in(text);
  std::map<std::string, int> where;
  std::string raw;
  // Blank and comment lines are counted too, so the number in an error is the line in the file.
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::string at = path + ", line " + std::to_string(number) + ": ";
    const std::size_t equals = line.find('=');
    const std::string key = Trim(line.substr(0, equals));
    if (equals == std::string::npos || key.empty() ||
        key.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
            std::string::npos) {
      *error = at + "not a 'key = value' line";
      return false;
    }
    const SettingKey* known = nullptr;
    // The loop does not stop at the first match, so the last key in the list that matches wins. A
    // family key matches its prefix followed by a suffix its family predicate accepts;
    // "calibration.i2c1-23" matches the "calibration." key because IsSensor accepts "i2c1-23".
    for (const SettingKey& k : keys) {
      const bool member = k.family && key.compare(0, k.name.size(), k.name) == 0 &&
                          k.family(key.substr(k.name.size()));
      known = key == k.name || member ? &k : known;
    }
    if (known == nullptr) {
      *error = at + "unknown key '" + key + "' (known: " + known_names + ")";
      return false;
    }
    // A key set twice is an error, and `where` still holds the first line it was set on.
    if (where.count(key) > 0) {
      *error = at + "'" + key + "' is set already on line " + std::to_string(where[key]);
      return false;
    }
    where[key] = number;
    const std::string value = Trim(line.substr(equals + 1));
    if (value.empty()) {
      *error = at + "'" + key + "' has no value";
      return false;
    }
    // valid is called once per accepted line and may have side effects: the name key's predicate
    // records each name, which is how a repeated name is caught.
    if (!known->valid(value)) {
      *error = at + "'" + key + "' is " + known->must_be;
      return false;
    }
    (*values)[key] = value;
  }
  if (lines != nullptr) *lines = where;
  return true;
}

namespace {

bool Digits(const std::string& text, std::size_t most) {
  return !text.empty() && text.size() <= most &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool IsSensorLocation(const std::string& text) {
  // "i2cB", then "-muxAA.C" for each multiplexer, then "-23" or "-5c".
  std::istringstream parts(text);
  std::vector<std::string> part;
  for (std::string p; std::getline(parts, p, '-');) part.push_back(p);
  // The first part is "i2c" and 1 to 4 digits; "i2c1-23" splits into "i2c1" and "23".
  if (part.size() < 2 || part[0].rfind("i2c", 0) != 0 || !Digits(part[0].substr(3), 4)) {
    return false;
  }
  for (std::size_t i = 1; i + 1 < part.size(); ++i) {
    const std::string& mux = part[i];
    // Each middle part is "mux", two hex digits, a point, then one or two digits, such as
    // "mux70.3".
    if (mux.size() < 7 || mux.rfind("mux", 0) != 0 || mux[5] != '.' ||
        mux.find_first_not_of("0123456789abcdef", 3) != 5 || !Digits(mux.substr(6), 2)) {
      return false;
    }
  }
  // getline drops a trailing empty piece, so "i2c1-23-" would split like "i2c1-23" without the
  // last check.
  return (part.back() == "23" || part.back() == "5c") && text.back() != '-';
}

bool IsSensorName(const std::string& text) {
  // A name that begins like a place ("i2c" and a digit) is refused, so a name can never be read as
  // a place.
  const bool like_location = text.size() > 3 && text.rfind("i2c", 0) == 0 &&
                             std::isdigit(static_cast<unsigned char>(text[3]));
  // Folders of the logs and the archive beside its years and files.
  const bool taken = text == "sensors" || text == "position" ||
                     text.find_first_not_of("0123456789") == std::string::npos;
  return !taken && !text.empty() && text.size() <= 32 &&
         std::isalnum(static_cast<unsigned char>(text[0])) &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") ==
             std::string::npos &&
         !like_location;
}

namespace {

bool IsSensor(const std::string& text) { return IsSensorName(text) || IsSensorLocation(text); }

// The words of a list, split at blanks.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

bool ParseToolSettings(const std::string& text, const std::string& path, ToolSettings* settings,
                       std::string* error) {
  std::map<std::string, std::string> values;
  std::map<std::string, int> lines;
  // Only the validity of the light source matters here; the parsed value is read again when the
  // settings are filled in.
  LightSource unused;
  const SettingKey light_source{
      "light_source", [&unused](const std::string& v) { return ParseLightSource(v, &unused); },
      kLightSourceMustBe};
  // A name is a log's folder, a series, an entity: two sensors under one
  // would mix their readings.
  std::set<std::string> taken;
  // Inserts into `taken`, so a second sensor given the same name fails; the set is read again
  // below to check the sensors list.
  const auto unique_name = [&taken](const std::string& v) {
    return IsSensorName(v) && taken.insert(v).second;
  };
  const char* const kNameMustBe =
      "a name of 1 to 32 letters, digits, '_', '-' or '.', beginning with a letter or digit, "
      "neither a sensor's place (i2c...) nor another sensor's name";
  const SettingKey sensors{
      "sensors",
      [](const std::string& v) {
        // Each word must be a sensor name or place, and the find over the earlier words rejects a
        // repeat; an empty list fails.
        const std::vector<std::string> words = Words(v);
        for (std::size_t i = 0; i < words.size(); ++i) {
          if (!IsSensor(words[i]) ||
              std::find(words.begin(), words.begin() + i, words[i]) != words.begin() + i) {
            return false;
          }
        }
        return !words.empty();
      },
      "a list of sensors' names or places (i2c1-23), each once"};
  // The family predicate lets only places take a name: "name.i2c1-23 = window".
  const SettingKey name{"name.", unique_name, kNameMustBe, IsSensorLocation};
  SettingKey calibration = DecimalKey("calibration.", 0.1, 10);
  // Calibration can be set per sensor, by name or by place.
  calibration.family = IsSensor;
  if (!ParseSettings(text, path,
                     {DecimalKey("calibration", 0.1, 10), light_source,
                      DecimalKey("day_length_lux", 0.1, 10000), sensors, name, calibration},
                     &values, error, &lines)) {
    return false;
  }
  // The sensors asked for are places, or names this file gives.
  for (const std::string& sensor : Words(values["sensors"])) {
    // Runs after every line is read, so the sensors line may come before the name lines it refers
    // to.
    if (IsSensorLocation(sensor) || taken.count(sensor) != 0) continue;
    *error = fmt::format(
        "{}, line {}: 'sensors' names '{}', which is no sensor's place and no "
        "name given (name.PLACE = {})",
        path, lines["sensors"], sensor, sensor);
    return false;
  }
  *settings = ToolSettings();
  settings->calibrated = values.count("calibration") > 0;
  if (settings->calibrated)
    settings->calibration = std::strtod(values["calibration"].c_str(), nullptr);
  settings->light_source_set = values.count("light_source") > 0;
  // The return value is not checked, because the value was already accepted when the line was
  // parsed.
  if (settings->light_source_set) ParseLightSource(values["light_source"], &settings->light_source);
  settings->day_length_set = values.count("day_length_lux") > 0;
  if (settings->day_length_set) {
    settings->day_length_lux = std::strtod(values["day_length_lux"].c_str(), nullptr);
  }
  settings->sensors = Words(values["sensors"]);
  for (const auto& [key, value] : values) {
    if (key.rfind("name.", 0) == 0) {
      settings->names[key.substr(5)] = value;
    } else if (key.rfind("calibration.", 0) == 0) {
      // "calibration." has 12 characters, so the rest is the sensor's name or place.
      settings->calibrations[key.substr(12)] = std::strtod(value.c_str(), nullptr);
    }
  }
  return true;
}

bool ReadToolSettings(const std::string& path, ToolSettings* settings, std::string* error) {
  std::string text;
  return ReadSettingsText(path, &text, error) && ParseToolSettings(text, path, settings, error);
}

bool WriteSettingsFile(const std::string& path, const std::string& text, std::string* error) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The scratch file lies in the same directory as the target, so the rename stays within one file
  // system; "/etc/x.conf" is written through "/etc/.x.conf.new".
  const std::string scratch =
      directory + "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".new";
  struct stat old;
  const bool existed = stat(path.c_str(), &old) == 0;
  const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  // The file keeps its owner and mode (a service's settings may be readable
  // by its group only).
  if (ok && existed)
    ok = fchown(fd, old.st_uid, old.st_gid) == 0 && fchmod(fd, old.st_mode & 07777) == 0;
  for (std::size_t written = 0; ok && written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    // An interrupted write is retried; a zero-byte write ends the loop as a failure.
    ok = n > 0 || (n < 0 && errno == EINTR);
    written += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  ok = ok && fsync(fd) == 0;
  // errno is kept before close can overwrite it, so the error names the write or sync that failed.
  const int saved = errno;
  if (fd >= 0 && close(fd) != 0) ok = false;
  // The old file or the new one, whole, whenever the power goes.
  if (ok && rename(scratch.c_str(), path.c_str()) == 0) {
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      // Syncing the directory makes the rename itself survive a power cut.
      fsync(dir);
      close(dir);
    }
    return true;
  }
  *error = (ok ? path : scratch) + ": cannot be written: " + std::strerror(ok ? errno : saved);
  // A failed attempt leaves no scratch file behind; the old file is untouched.
  unlink(scratch.c_str());
  return false;
}
