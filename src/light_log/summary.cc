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

// The reading before `next` (the summary's last) counts until it, or one
// second where `next` is a gap away, earlier, or there is none.
void CountLast(Summary* s, const Reading* next, std::int64_t gap_ms) {
  if (s->count == 0 || s->last.failed) return;
  std::int64_t counted_ms = 1000;
  if (next != nullptr) {
    const std::int64_t step = next->time_ms - s->last.time_ms;
    if (step >= 0 && step <= gap_ms) counted_ms = step;
  }
  Sum(&s->days[DayOf(s->last.time_ms)].centilux_ms, Centilux(s->last.lux) * counted_ms);
}

// The time between the summary's last reading and `next`, logged after it:
// a step back, a gap, a step ahead, or nothing to say.
void NoteStep(Summary* s, std::int64_t next_ms, bool restarted, std::int64_t gap_ms) {
  const Span between{s->last.time_ms, next_ms, 0};
  if (next_ms < s->last.time_ms) {
    s->clock_back.push_back(between);
  } else if (next_ms - s->last.time_ms > gap_ms) {
    (restarted ? s->gaps : s->clock_ahead).push_back(between);
  }
}

DayRow& Day(Summary* s, std::int64_t day) {
  DayRow& row = s->days[day];
  if (row.date.empty()) row.date = DayDate(day);
  return row;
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
  }
  ++s->count;
  s->last = r;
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
  }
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
    s.restart_after_last = next.restart_after_last;
  } else {
    s.restart_after_last = s.restart_after_last || next.restart_after_last;
  }
  s.count += next.count;
  s.failure_pending = next.failure_pending;
  s.beyond_pending = next.beyond_pending;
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
  if (parsed.time_ms < from_ms_ || parsed.time_ms > to_ms_) return false;
  // What the line says of the reading after it; a restart or a reading ends that.
  Summary& s = summary_;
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
