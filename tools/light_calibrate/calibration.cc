/*
 * Judges whether the tool's recent readings can calibrate it against a lux meter, and rewrites the
 * settings text with the new factor. RunWatch takes log lines oldest first and passes each one to
 * a SummaryBuilder, whose reading callback fills the window. Along the way it tracks the last
 * start line and the factor logged before that start's first reading. Judge checks that window
 * against a series of refusals, then derives the new factor. FactorText and WithCalibration turn
 * that factor into the line the settings file gets.
 */
#include "calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "light_log/line.h"

namespace {

// Fewer readings than this in the window: the tool started moments ago.
constexpr std::size_t kFewestReadings = 5;
// Readings further apart than this are not steady light.
constexpr double kMostSpread = 1.05;
// Under this the dark range's steps are a large part of the light.
constexpr double kLeastLux = 1.0;

std::string Lux(double lux) { return fmt::format("{:.2f} lx", lux); }

}  // namespace

RunWatch::RunWatch(std::int64_t from_ms, std::int64_t to_ms) : builder_(from_ms, to_ms) {
  builder_.KeepReadings(0);
  // The builder keeps no readings itself, so window_ holds only what the builder passes to this
  // callback.
  builder_.OnReading([this](const Reading& r) { window_.push_back(r); });
}

void RunWatch::Add(std::string_view line) {
  const LogLine parsed = ParseLogLine(line);
  if (parsed.kind == LogLine::Kind::kOpened) {
    started_ = true;
    said_ = read_ = false;
    start_ms_ = parsed.time_ms;
    factor_ = 1.0;
    window_.clear();  // an earlier run's readings are another run's
  } else if (parsed.kind == LogLine::Kind::kCalibration && !read_) {
    said_ = true;
    factor_ = parsed.factor;
  } else if (parsed.kind == LogLine::Kind::kReading) {
    read_ = true;
  }
  // The builder sees the line only after the reset above, so a start line empties the window
  // before anything of the new run reaches it.
  builder_.Add(line);
}

Verdict Judge(const std::vector<Reading>& window, double factor, double meter_lux,
              std::int64_t now_ms) {
  Verdict v;
  v.before = SpreadOf(window);
  // Only the newest reading is checked for age: a window that ends more than the builder's default
  // gap before now means the tool stopped.
  if (window.empty() || now_ms - window.back().time_ms > SummaryBuilder::kDefaultGapMs) {
    v.why = "the tool is not measuring: no reading in the last 5 s";
    return v;
  }
  for (const Reading& r : window) {
    if (r.failed) {
      v.why = "a reading failed in the last 10 s: the sensor did not answer";
      return v;
    }
    if (r.saturated) {
      v.why = "the light was beyond the sensor's range in the last 10 s: calibrate in less light";
      return v;
    }
  }
  if (v.before.readings < kFewestReadings) {
    v.why = fmt::format("only {} readings in the last 10 s: the tool started moments ago",
                        window.size());
    return v;
  }
  const Spread& s = v.before;
  if (s.min < kLeastLux) {
    v.why = "too dark to judge: " + Lux(s.min) +
            " in the last 10 s, under 1 lx; calibrate in more light (a lamp, a window)";
    return v;
  }
  // For example, with a minimum of 400 lx the limit is 420 lx, so a maximum of 421 lx is refused.
  if (s.max > s.min * kMostSpread) {
    v.why = "the light was not steady: from " + Lux(s.min) + " to " + Lux(s.max) +
            " in the last 10 s, more than 5 % apart; hold the meter beside the sensor in light "
            "that does not change";
    return v;
  }
  // For example, factor 1, meter 400 lx and mean 380 lx give 1.05263, written as "1.0526". The
  // factor is parsed back from that text, so v.factor equals what the file will hold.
  const std::string text = FactorText(factor * meter_lux / s.mean);
  v.factor = std::strtod(text.c_str(), nullptr);
  if (v.factor < 0.1 || v.factor > 10) {
    v.why = "the factor would be " + text +
            ", outside 0.1 to 10: is the meter in lux, beside the sensor, in the same light?";
    return v;
  }
  v.ok = true;
  return v;
}

Spread SpreadOf(const std::vector<Reading>& readings) {
  Spread s;
  s.readings = readings.size();
  if (readings.empty()) return s;
  double sum = 0;
  // Min and max start from the first reading, not from zero. An empty list returns all zeros.
  s.min = s.max = readings.front().lux;
  for (const Reading& r : readings) {
    s.min = std::min(s.min, r.lux);
    s.max = std::max(s.max, r.lux);
    sum += r.lux;
  }
  s.mean = sum / static_cast<double>(readings.size());
  return s;
}

std::string FactorText(double factor) {
  std::string text = fmt::format("{:.4f}", factor);
  // Trailing zeros are dropped, then a bare point. For example, 2.0 becomes "2.0000", then "2.",
  // then "2", and 1.25 becomes "1.25".
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string WithCalibration(const std::string& text, const std::string& factor,
                            const std::string& key_name) {
  const std::string setting = key_name + " = " + factor;
  std::string out;
  bool set = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t key = line.find_first_not_of(" \t");
    const std::size_t equals = line.find('=');
    const bool sets = key != std::string::npos && equals != std::string::npos &&
                      line.compare(key, key_name.size(), key_name) == 0 &&
                      line.find_first_not_of(" \t", key + key_name.size()) == equals;
    out += (sets ? setting : line) + "\n";
    set = set || sets;
  }
  // getline drops each newline and one is added back per line, so a text that did not end in a
  // newline loses the extra one.
  if (!text.empty() && text.back() != '\n') out.pop_back();  // its last line as it was
  // An appended setting goes on its own line. For example, "a = 1" with no final newline becomes
  // "a = 1\ncalibration = 1.05\n".
  if (!set) out += (out.empty() || out.back() == '\n' ? "" : "\n") + setting + "\n";
  return out;
}
