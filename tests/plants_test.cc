// Light for plants: each date's daily light integral and day length, read
// from a day of the tool's lines, whole and through two digests joined as
// the archive keeps them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "light_log/archive.h"
#include "light_log/history.h"
#include "light_log/line.h"
#include "light_log/summary.h"
#include "settings/settings.h"

namespace {

constexpr const char* kOpen = "Open /dev/i2c-0 succeeded.";

std::int64_t At(const std::string& time) {
  std::int64_t ms = 0;
  EXPECT_TRUE(ParseLogTime(time, &ms)) << time;
  return ms;
}

std::string Line(std::int64_t ms, const std::string& message, const char* level = "info") {
  return fmt::format("[{}] [log] [{}] [light_test.cc:50] {}", FormatLogTime(ms), level, message);
}

// A day of lines: what a step adds is given in its order.
class Day {
 public:
  // Readings once a second from `from` up to `to` (wall clock, date
  // 2026-03-29), 10000 lx from 06:00 to 18:00 and darkness otherwise, or
  // `lux` throughout when it is given.
  Day& Readings(const std::string& from, const std::string& to, double lux = -1) {
    const std::string date = "2026-03-29 ";
    for (std::int64_t t = At(date + from) + 500; t <= At(date + to) + 999; t += 1000) {
      const std::int64_t second = t / 1000 % 86400;
      const double l = lux >= 0 ? lux : (second >= 6 * 3600 && second < 18 * 3600 ? 10000 : 0);
      lines_.push_back(Line(t, fmt::format("current illuminance: {:.2f}", l)));
    }
    return *this;
  }
  Day& Say(const std::string& time, const std::string& message, const char* level = "info") {
    lines_.push_back(Line(At("2026-03-29 " + time), message, level));
    return *this;
  }
  // Readings from `from` to `to` that fail, each after the line saying so.
  Day& Failing(const std::string& from, const std::string& to) {
    for (std::int64_t t = At("2026-03-29 " + from) + 500; t <= At("2026-03-29 " + to) + 999;
         t += 1000) {
      lines_.push_back(Line(t - 1, "Read /dev/i2c-0 at 0x23 failed: Remote I/O error", "error"));
      lines_.push_back(Line(t, "current illuminance: 0.00"));
    }
    return *this;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

DayRow TheDay(const Summary& s) {
  EXPECT_EQ(s.days.size(), 1U);
  return s.days.empty() ? DayRow() : s.days.begin()->second;
}

// The lines as the archive takes them: the lines before `split` into one
// digest and the rest into another (what the first said carried into the
// second), each written and read back, then joined.
Summary ThroughDigests(const std::vector<std::string>& lines, std::size_t split) {
  SummaryBuilder first, second;
  for (std::size_t i = 0; i < split; ++i) first.Add(lines[i]);
  const Summary& a = first.summary();
  second.Carry(a.failure_pending, a.beyond_pending, a.plant_next);
  for (std::size_t i = split; i < lines.size(); ++i) second.Add(lines[i]);
  Summary joined;
  std::uint64_t size = 0;
  for (const Summary* part : {&first.summary(), &second.summary()}) {
    Summary back;
    EXPECT_TRUE(ParseDigest(FormatDigest(*part, {}, 1), &back, nullptr, &size));
    JoinSummary(&joined, back, SummaryBuilder::kDefaultGapMs);
  }
  FinishSummary(&joined);
  return joined;
}

TEST(PlantLight, EachDaysIntegralAndDayLengthAndWhenTheyAreBounds) {
  struct Case {
    const char* what;
    Day day;
    const char* dli;  // as the table shows it
    const char* day_length;
    double lux_per_umol = 0;  // given instead of the runs' own
  };
  const std::string hps = "Light source high-pressure-sodium (82 lx per umol/m2/s) from /etc/x.";
  const std::vector<Case> cases = {
      // 10000 lx for 12 h: 4.32e8 lx s / 54 = 8.00 mol.
      {"steady", Day().Say("00:00:00", kOpen).Readings("00:00:00", "23:59:59"), "8.00", "12:00"},
      {"a lamp's own figure",
       Day()
           .Say("00:00:00", kOpen)
           .Say("00:00:00", "Light source 65.5 (65.5 lx per umol/m2/s) from /etc/x.")
           .Readings("00:00:00", "23:59:59"),
       "6.60", "12:00"},
      {"by name, the log's source overridden",
       Day().Say("00:00:00", kOpen).Readings("00:00:00", "23:59:59"), "5.27", "12:00", 82},
      // A restart at noon under another lamp: 6 h at 54, 6 h at 82.
      {"two settings in one day",
       Day()
           .Say("00:00:00", kOpen)
           .Readings("00:00:00", "11:59:59")
           .Say("12:00:00", kOpen)
           .Say("12:00:00", hps)
           .Readings("12:00:00", "23:59:59"),
       "6.63", "12:00"},
      // And a start without the line is the default again.
      {"a setting that is taken out",
       Day()
           .Say("00:00:00", kOpen)
           .Say("00:00:00", hps)
           .Readings("00:00:00", "11:59:59")
           .Say("12:00:00", kOpen)
           .Readings("12:00:00", "23:59:59"),
       "6.63", "12:00"},
      // 5000 lx all day and night: 8.00 mol again.
      {"a threshold above the light",
       Day()
           .Say("00:00:00", kOpen)
           .Say("00:00:00", "Day length threshold 5000.5 lx from /etc/x.")
           .Readings("00:00:00", "23:59:59", 5000),
       "8.00", "0:00"},
      {"a threshold the light reaches just",
       Day()
           .Say("00:00:00", kOpen)
           .Say("00:00:00", "Day length threshold 10000 lx from /etc/x.")
           .Readings("00:00:00", "23:59:59"),
       "8.00", "12:00"},
      // A restart after 10 minutes down: within the 15 allowed.
      {"a short gap",
       Day()
           .Say("00:00:00", kOpen)
           .Readings("00:00:00", "11:59:59")
           .Say("12:10:00", kOpen)
           .Readings("12:10:00", "23:59:59"),
       "7.89", "11:50"},
      {"a long gap",
       Day()
           .Say("00:00:00", kOpen)
           .Readings("00:00:00", "11:59:59")
           .Say("12:20:00", kOpen)
           .Readings("12:20:00", "23:59:59"),
       "≥ 7.78", "≥ 11:40"},
      {"the board started at ten", Day().Say("10:00:00", kOpen).Readings("10:00:00", "23:59:59"),
       "≥ 5.33", "≥ 8:00"},
      {"twenty minutes of failed readings",
       Day()
           .Say("00:00:00", kOpen)
           .Readings("00:00:00", "11:59:59")
           .Failing("12:00:00", "12:19:59")
           .Readings("12:20:00", "23:59:59"),
       "≥ 7.78", "≥ 11:40"},
      // A floor of the light: the integral is one; the day length is whole.
      {"beyond the range",
       Day()
           .Say("00:00:00", kOpen)
           .Readings("00:00:00", "11:59:59")
           .Say("12:00:00", "Light beyond the measuring range: at least 10000.00 lx.")
           .Readings("12:00:00", "23:59:59"),
       "≥ 8.00", "12:00"},
      // Daylight saving time: 23 and 25 hour days, the clock stepped by the
      // hour without a restart.
      {"the clocks go forward",
       Day()
           .Say("00:00:00", kOpen)
           .Readings("00:00:00", "01:59:59")
           .Readings("03:00:00", "23:59:59"),
       "8.00", "12:00"},
      {"the clocks go back",
       Day()
           .Say("00:00:00", kOpen)
           .Readings("00:00:00", "02:59:59")
           .Readings("02:00:00", "23:59:59"),
       "8.00", "12:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SummaryBuilder builder;
    for (const std::string& line : c.day.lines()) builder.Add(line);
    const Summary whole = builder.Finish();
    const std::size_t half = c.day.lines().size() / 2;
    for (const Summary& s : {whole, ThroughDigests(c.day.lines(), half)}) {
      const PlantLight p = PlantLightOf({TheDay(s)}, kDayMs, c.lux_per_umol);
      EXPECT_EQ(fmt::format("{}{:.2f}", p.lower_bound ? "≥ " : "", p.dli), c.dli);
      EXPECT_EQ((p.partial ? "≥ " : "") + FormatDayLength(p.lit_ms), c.day_length);
    }
  }
}

// The lines that say how a run counts light for plants, as the tool writes
// them; anything else is one of its other messages.
TEST(PlantLight, TheRunsSettingsAreReadFromTheLinesTheToolWrites) {
  using Kind = LogLine::Kind;
  const std::int64_t t = At("2026-03-29 12:00:00");
  const struct {
    std::string message;
    Kind kind;
    double value;
  } cases[] = {
      {"Light source sunlight (54 lx per umol/m2/s) from /etc/light-test/light-test.conf.",
       Kind::kLightSource, 54},
      {"Light source 65.5 (65.5 lx per umol/m2/s) from /a (b) from c.", Kind::kLightSource, 65.5},
      {"Light source x (0.5 lx per umol/m2/s) from /x.", Kind::kEvent, 0},
      {"Light source x (1e2 lx per umol/m2/s) from /x.", Kind::kEvent, 0},
      {"Light source (54 lx per umol/m2/s) from /x.", Kind::kEvent, 0},
      {"Light source sunlight, 54 lx per umol/m2/s, from /x.", Kind::kEvent, 0},
      {"Day length threshold 10 lx from /etc/light-test/light-test.conf.", Kind::kDayLength, 10},
      {"Day length threshold 0.05 lx from /x.", Kind::kEvent, 0},
      {"Day length threshold 10 from /x.", Kind::kEvent, 0},
  };
  for (const auto& c : cases) {
    const LogLine parsed = ParseLogLine(Line(t, c.message));
    EXPECT_EQ(parsed.kind, c.kind) << c.message;
    if (c.kind != Kind::kEvent) {
      EXPECT_EQ(parsed.factor, c.value) << c.message;
    }
  }
  // At error level a line is no setting.
  EXPECT_EQ(ParseLogLine(Line(t, cases[0].message, "error")).kind, Kind::kEvent);
}

// The setting and light_chart's option take the table's names and a lamp's
// own figure, as plain decimals.
TEST(PlantLight, LightSourcesByNameAndByNumber) {
  const struct {
    const char* text;
    bool taken;
    double lux_per_umol;
  } cases[] = {
      {"sunlight", true, 54},
      {"incandescent", true, 50},
      {"fluorescent", true, 74},
      {"high-pressure-sodium", true, 82},
      {"metal-halide", true, 71},
      {"62.5", true, 62.5},
      {"1", true, 1},
      {"200", true, 200},
      {"0.9", false, 0},
      {"200.5", false, 0},
      {"Sunlight", false, 0},
      {"led", false, 0},
      {"6e1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    LightSource source;
    EXPECT_EQ(ParseLightSource(c.text, &source), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(source.lux_per_umol, c.lux_per_umol) << c.text;
    }
  }
}

}  // namespace
