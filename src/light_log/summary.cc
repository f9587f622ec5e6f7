#include "light_log/summary.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "light_log/files.h"

namespace {

void CombineExtremes(double* min, double* max, bool had, double other_min, double other_max) {
  *min = had ? std::min(*min, other_min) : other_min;
  *max = had ? std::max(*max, other_max) : other_max;
}

// Sums of hundredths of a lux. The tool's readings of a century stay far
// below the limit; a crafted file could pass it, and its sum stops there.
void Sum(std::int64_t* into, std::int64_t value) {
  if (__builtin_add_overflow(*into, value, into)) *into = value > 0 ? INT64_MAX : INT64_MIN;
}

DayRow& Day(Summary* s, std::int64_t day) {
  DayRow& row = s->days[day];
  if (row.date.empty()) row.date = DayDate(day);
  return row;
}

// The reading before `next` (the summary's last) counts until it, or one
// second where `next` is a gap away, earlier, or there is none: its light,
// its time, and its photons at its run's light source.
void CountLast(Summary* s, const Reading* next, std::int64_t gap_ms) {
  if (s->count == 0 || s->last.failed) return;
  std::int64_t counted_ms = 1000;
  if (next != nullptr) {
    const std::int64_t step = next->time_ms - s->last.time_ms;
    if (step >= 0 && step <= gap_ms) counted_ms = step;
  }
  DayRow& row = Day(s, DayOf(s->last.time_ms));
  Sum(&row.centilux_ms, Centilux(s->last.lux) * counted_ms);
  Sum(&row.measured_ms, counted_ms);
  if (s->last.lux >= s->plant_last.day_lux) Sum(&row.lit_ms, counted_ms);
  row.umol += s->last.lux * static_cast<double>(counted_ms) / 1000.0 / s->plant_last.lux_per_umol;
}

// The wall-clock time from `from_ms` to `to_ms` that the readings of the
// dates `day_a` and `day_b` (those of the readings around a step of the
// clock) lived twice (`sign` 1) or not at all (-1). Dates a step passes
// over whole hold no reading, and have no row.
void AddClock(Summary* s, std::int64_t from_ms, std::int64_t to_ms, std::int64_t sign,
              std::int64_t day_a, std::int64_t day_b) {
  for (const std::int64_t day : {day_a, day_b}) {
    const std::int64_t overlap =
        std::min(to_ms, (day + 1) * kDayMs) - std::max(from_ms, day * kDayMs);
    if (overlap > 0) Sum(&Day(s, day).clock_ms, sign * overlap);
    if (day_b == day_a) break;
  }
}

// The time between the summary's last reading and `next`, logged after it:
// a step back, a gap, a step ahead, or nothing to say. The last reading
// stands for one second across a step.
void NoteStep(Summary* s, std::int64_t next_ms, bool restarted, std::int64_t gap_ms) {
  const std::int64_t last_ms = s->last.time_ms;
  const Span between{last_ms, next_ms, 0};
  if (next_ms < last_ms) {
    s->clock_back.push_back(between);
    AddClock(s, next_ms, last_ms + 1000, 1, DayOf(next_ms), DayOf(last_ms));
  } else if (next_ms - last_ms > gap_ms) {
    (restarted ? s->gaps : s->clock_ahead).push_back(between);
    if (!restarted) AddClock(s, last_ms + 1000, next_ms, -1, DayOf(last_ms), DayOf(next_ms));
  }
}

void AddReading(Summary* s, const Reading& r, std::int64_t gap_ms) {
  if (s->count > 0) {
    NoteStep(s, r.time_ms, s->restart_after_last, gap_ms);
    CountLast(s, &r, gap_ms);
  } else {
    s->first = r;
    s->restart_before_first = s->restart_after_last;
  }
  // Consecutive readings of one kind make a run, which a gap ends.
  const bool near = s->count > 0 && r.time_ms - s->last.time_ms <= gap_ms;
  const auto extend = [&](std::vector<Span>& runs, bool continues) {
    if (continues && near) {
      runs.back().to_ms = r.time_ms;
      ++runs.back().readings;
    } else {
      runs.push_back({r.time_ms, r.time_ms, 1});
    }
  };
  DayRow& row = Day(s, DayOf(r.time_ms));
  if (r.failed) {
    ++s->failed;
    ++row.failed;
    extend(s->failed_runs, s->count > 0 && s->last.failed);
  } else {
    CombineExtremes(&s->min, &s->max, s->measured() > 0, r.lux, r.lux);
    CombineExtremes(&row.min, &row.max, row.readings > 0, r.lux, r.lux);
    if (r.lux == 0.0) {
      extend(s->zero_runs, s->count > 0 && !s->last.failed && s->last.lux == 0.0);
    }
    Sum(&s->centilux, Centilux(r.lux));
    Sum(&row.centilux, Centilux(r.lux));
    s->saturated += r.saturated;
    row.saturated += r.saturated;
    ++row.readings;
    s->plant_settings.insert(s->plant_next);
  }
  ++s->count;
  s->last = r;
  s->plant_last = s->plant_next;
  s->restart_after_last = false;
}

// Runs of one kind that go on from one stretch into the next become one.
void JoinRuns(std::vector<Span>* into, const std::vector<Span>& next, bool continues) {
  auto from = next.begin();
  // (A digest that says its first reading failed has its run, unless a
  // card's bit flips left it out: then nothing is joined.)
  if (continues && !into->empty() && from != next.end()) {
    into->back().to_ms = from->to_ms;
    into->back().readings += from->readings;
    ++from;
  }
  into->insert(into->end(), from, next.end());
}

}  // namespace

void JoinSummary(Summary* into, const Summary& next, std::int64_t gap_ms) {
  Summary& s = *into;
  bool failed_run_goes_on = false, zero_run_goes_on = false;
  if (s.count > 0 && next.count > 0) {
    NoteStep(&s, next.first.time_ms, s.restart_after_last || next.restart_before_first, gap_ms);
    CountLast(&s, &next.first, gap_ms);
    const bool near = next.first.time_ms - s.last.time_ms <= gap_ms;
    failed_run_goes_on = near && s.last.failed && next.first.failed;
    zero_run_goes_on =
        near && !s.last.failed && s.last.lux == 0.0 && !next.first.failed && next.first.lux == 0.0;
  }
  s.readings.insert(s.readings.end(), next.readings.begin(), next.readings.end());
  s.restarts.insert(s.restarts.end(), next.restarts.begin(), next.restarts.end());
  s.gaps.insert(s.gaps.end(), next.gaps.begin(), next.gaps.end());
  s.clock_ahead.insert(s.clock_ahead.end(), next.clock_ahead.begin(), next.clock_ahead.end());
  s.clock_back.insert(s.clock_back.end(), next.clock_back.begin(), next.clock_back.end());
  JoinRuns(&s.failed_runs, next.failed_runs, failed_run_goes_on);
  JoinRuns(&s.zero_runs, next.zero_runs, zero_run_goes_on);
  if (next.measured() > 0) CombineExtremes(&s.min, &s.max, s.measured() > 0, next.min, next.max);
  for (const auto& [day, other] : next.days) {
    DayRow& row = Day(&s, day);
    if (other.readings > 0) {
      CombineExtremes(&row.min, &row.max, row.readings > 0, other.min, other.max);
    }
    row.readings += other.readings;
    row.failed += other.failed;
    row.saturated += other.saturated;
    Sum(&row.centilux, other.centilux);
    Sum(&row.centilux_ms, other.centilux_ms);
    Sum(&row.measured_ms, other.measured_ms);
    Sum(&row.lit_ms, other.lit_ms);
    row.umol += other.umol;
    Sum(&row.clock_ms, other.clock_ms);
  }
  s.plant_settings.insert(next.plant_settings.begin(), next.plant_settings.end());
  s.failed += next.failed;
  s.saturated += next.saturated;
  s.unparsed += next.unparsed;
  s.errors += next.errors;
  Sum(&s.centilux, next.centilux);
  if (next.count > 0) {
    if (s.count == 0) {
      s.first = next.first;
      s.restart_before_first = s.restart_after_last || next.restart_before_first;
    }
    s.last = next.last;
    s.plant_last = next.plant_last;
    s.restart_after_last = next.restart_after_last;
  } else {
    s.restart_after_last = s.restart_after_last || next.restart_after_last;
  }
  s.count += next.count;
  s.failure_pending = next.failure_pending;
  s.beyond_pending = next.beyond_pending;
  s.plant_next = next.plant_next;
}

void FinishSummary(Summary* s) {
  CountLast(s, nullptr, 0);
  s->mean = s->measured() > 0
                ? static_cast<double>(s->centilux) / 100.0 / static_cast<double>(s->measured())
                : 0.0;
  for (auto& [day, row] : s->days) {
    if (row.readings > 0) {
      row.mean = static_cast<double>(row.centilux) / 100.0 / static_cast<double>(row.readings);
    }
    row.lux_hours = static_cast<double>(row.centilux_ms) / 3.6e8;
  }
}

std::vector<DayRow> DayRows(const Summary& summary) {
  std::vector<DayRow> rows;
  for (const auto& [day, row] : summary.days) rows.push_back(row);
  return rows;
}

std::vector<DayRow> DailyTable(const std::vector<Reading>& readings, std::int64_t gap_ms) {
  Summary s;
  for (const Reading& r : readings) AddReading(&s, r, gap_ms);
  FinishSummary(&s);
  return DayRows(s);
}

PlantLight PlantLightOf(const std::vector<DayRow>& rows, std::int64_t length_ms,
                        double lux_per_umol) {
  std::int64_t centilux_ms = 0, measured_ms = 0, clock_ms = 0;
  std::size_t saturated = 0;
  double umol = 0;
  PlantLight light;
  for (const DayRow& row : rows) {
    Sum(&centilux_ms, row.centilux_ms);
    Sum(&measured_ms, row.measured_ms);
    Sum(&clock_ms, row.clock_ms);
    Sum(&light.lit_ms, row.lit_ms);
    saturated += row.saturated;
    umol += row.umol;
  }
  if (lux_per_umol > 0) umol = static_cast<double>(centilux_ms) / 1e5 / lux_per_umol;
  light.dli = umol / 1e6;
  std::int64_t lived_ms = length_ms;  // by the wall clock, and its steps
  Sum(&lived_ms, clock_ms);
  Sum(&lived_ms, -measured_ms);
  light.missing_ms = std::max<std::int64_t>(0, lived_ms);
  light.partial = light.missing_ms > kMostMissingMs;
  light.lower_bound = light.partial || saturated > 0;
  return light;
}

MinuteBin MinuteBinOf(const Reading& r) {
  return {MinuteOf(r.time_ms), r.lux, r.lux, 1, r.saturated ? 1U : 0U};
}

void MergeBin(MinuteBin* into, const MinuteBin& bin) {
  into->min = std::min(into->min, bin.min);
  into->max = std::max(into->max, bin.max);
  into->readings += bin.readings;
  into->saturated += bin.saturated;
}

void AddToMinutes(std::map<std::int64_t, MinuteBin>* minutes, const Reading& r) {
  if (!r.failed) MergeMinute(minutes, MinuteBinOf(r));
}

void MergeMinute(std::map<std::int64_t, MinuteBin>* minutes, const MinuteBin& bin) {
  const auto [at, added] = minutes->emplace(bin.minute, bin);
  if (!added) MergeBin(&at->second, bin);
}

SummaryBuilder::SummaryBuilder(std::int64_t from_ms, std::int64_t to_ms, std::int64_t gap_ms)
    : from_ms_(from_ms), to_ms_(to_ms), gap_ms_(gap_ms) {}

bool SummaryBuilder::Take(const LogLine& parsed) {
  if (parsed.kind == LogLine::Kind::kUnparsed) return false;
  // What the run counts light for plants by, from its start on, whatever
  // the window: a start sets the defaults, its settings' lines follow.
  Summary& s = summary_;
  if (parsed.kind == LogLine::Kind::kOpened) s.plant_next = PlantSetting();
  if (parsed.kind == LogLine::Kind::kLightSource) s.plant_next.lux_per_umol = parsed.factor;
  if (parsed.kind == LogLine::Kind::kDayLength) s.plant_next.day_lux = parsed.factor;
  if (parsed.time_ms < from_ms_ || parsed.time_ms > to_ms_) return false;
  // What the line says of the reading after it; a restart or a reading ends that.
  const bool ends = parsed.kind == LogLine::Kind::kOpened || parsed.kind == LogLine::Kind::kReading;
  s.failure_pending = parsed.kind == LogLine::Kind::kReadFailed || (s.failure_pending && !ends);
  s.beyond_pending = parsed.kind == LogLine::Kind::kBeyondRange || (s.beyond_pending && !ends);
  return true;
}

void SummaryBuilder::Follow(std::string_view line) { Take(ParseLogLine(line)); }

void SummaryBuilder::Add(std::string_view line) {
  if (line.empty()) return;
  const LogLine parsed = ParseLogLine(line);
  Summary& s = summary_;
  s.unparsed += parsed.kind == LogLine::Kind::kUnparsed;
  const bool failure_before = s.failure_pending, beyond_before = s.beyond_pending;
  if (!Take(parsed)) return;
  s.errors += parsed.error;
  if (parsed.kind == LogLine::Kind::kOpened) {
    s.restarts.push_back(parsed.time_ms);
    s.restart_after_last = true;
  }
  if (parsed.kind != LogLine::Kind::kReading) return;
  Reading r{parsed.time_ms, parsed.lux};
  r.failed = failure_before && parsed.lux == 0.0;
  r.saturated = beyond_before && !r.failed;
  AddReading(&s, r, gap_ms_);
  if (s.readings.size() < keep_) {
    s.readings.push_back(r);
  } else {
    all_kept_ = false;
  }
  if (each_) each_(r);
}

void SummaryBuilder::Append(const Summary& summary) {
  JoinSummary(&summary_, summary, gap_ms_);
  if (summary.count > 0) all_kept_ = false;
}

bool SummaryBuilder::AddFiles(const std::vector<std::string>& files, std::string* error) {
  std::string rest;
  for (const std::string& file : files) {
    if (!ReadLines(
            file, [this](std::string_view line, std::uint64_t) { Add(AfterNuls(line)); }, &rest,
            error)) {
      return false;
    }
    AddCut(!AfterNuls(rest).empty());
  }
  return true;
}

Summary SummaryBuilder::Finish() {
  FinishSummary(&summary_);
  return std::move(summary_);
}
