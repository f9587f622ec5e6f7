// Measures ambient light once a second and logs it, beside the executable
// and on standard output, until killed. Handed a list of the board's
// sensors (LIGHT_TEST_SENSORS, which the service's search writes), or with
// settings that speak of sensors, it measures each sensor of the board, each
// in a thread of its own with a log of its own.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "illuminance/illuminance.h"
#include "illuminance/search.h"
#include "log/log.h"
#include "plan.h"
#include "settings/settings.h"

namespace {

constexpr int kExitConfig = 78;  // EX_CONFIG: systemd says the settings are wrong
constexpr auto kLookAgain = std::chrono::seconds(10);

// Before the first reading: the log says how its readings were made.
void SaySettings(spdlog::logger* own, const ToolSettings& settings, bool calibrated,
                 double calibration, const std::string& path) {
  if (calibrated) {
    LOG_KIND_TO(own, applog::Kind::kMessage, spdlog::level::info, "Calibration factor {} from {}.",
                calibration, path);
  }
  // What the readers' daily light integral and day length take from the
  // readings after it, so that a log copied off the board gives the same.
  if (settings.light_source_set) {
    LOG_KIND_TO(own, applog::Kind::kMessage, spdlog::level::info,
                "Light source {} ({} lx per umol/m2/s) from {}.", settings.light_source.name,
                settings.light_source.lux_per_umol, path);
  }
  if (settings.day_length_set) {
    LOG_KIND_TO(own, applog::Kind::kMessage, spdlog::level::info,
                "Day length threshold {} lx from {}.", settings.day_length_lux, path);
  }
}

[[noreturn]] void Measure(Illuminance& illuminance, spdlog::logger* own) {
  for (;;) {
    LOG_KIND_TO(own, applog::Kind::kReading, spdlog::level::info, "current illuminance: {:.2f}",
                illuminance.Read());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// What became of a sensor's wake-up at start, for the sensors file.
class Started {
 public:
  explicit Started(std::size_t sensors) : waiting_(sensors) {}
  void Said(std::size_t index, bool measured) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (measured) measured_.insert(index);
    if (--waiting_ == 0) all_.notify_all();
  }
  // Those that took their wake-up, once each has said (or after `most`).
  std::set<std::size_t> Measured(std::chrono::seconds most) {
    std::unique_lock<std::mutex> lock(mutex_);
    all_.wait_for(lock, most, [this] { return waiting_ == 0; });
    return measured_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t waiting_;
  std::set<std::size_t> measured_;
};

// Says that a device found at a sensor's place is none.
void LeftAlone(const PlannedSensor& plan) {
  // It answered the search, but it is not the sensor (0x5c is also
  // humidity and pressure sensors'): never written to again in this run.
  LOG_CONSOLE(err,
              "Sensor {}: the device at 0x{:02x} on {} does not take the sensor's commands: left "
              "alone.",
              plan.name, plan.address, plan.location);
}

// One of several sensors, from its start to the end of the process: a
// sensor that fails or is gone holds up no other.
void MeasureOne(const PlannedSensor& plan, std::size_t index, bool had_log,
                std::shared_ptr<spdlog::logger> own, const ToolSettings& settings,
                const std::string& path, Started* started) {
  Illuminance illuminance(plan.device, static_cast<std::uint8_t>(plan.address), own.get());
  illuminance.set_calibration(plan.calibration);
  if (!plan.found) {
    started->Said(index, true);
    while (!illuminance.Open()) std::this_thread::sleep_for(kLookAgain);
    LOG_CONSOLE(info, "Sensor {} answers now at 0x{:02x} on {}.", plan.name, plan.address,
                plan.location);
  } else if (!illuminance.Open()) {
    // No folder for what is no sensor; one it had before keeps its lines.
    own.reset();
    if (!had_log) {
      const std::string folder = LogDirectory() + "/" + plan.name;
      unlink((folder + "/light_test.log").c_str());
      rmdir(folder.c_str());
    }
    LeftAlone(plan);
    started->Said(index, false);
    return;
  } else {
    started->Said(index, true);
  }
  SaySettings(own.get(), settings, plan.calibrated, plan.calibration, path);
  Measure(illuminance, own.get());
}

int MeasureAll(const SensorList& list, const ToolSettings& settings, const std::string& path) {
  std::vector<PlannedSensor> plan;
  std::string error;
  if (!PlanSensors(list, settings, &plan, &error)) {
    LOG_ERROR("Cannot measure with these settings: {}: {}", path, error);
    return kExitConfig;
  }
  bool any = false;
  for (const PlannedSensor& sensor : plan) any = any || sensor.found;
  // Nothing to measure: the service starts again, and searches again, in 10 s.
  if (!any) {
    LOG_CONSOLE(err, "No sensor to measure found: looking again at the next start.");
    for (const PlannedSensor& sensor : plan) {
      LOG_CONSOLE(err, "Sensor {} ({}) named in {} does not answer.", sensor.name, sensor.location,
                  path);
    }
    return -1;
  }
  // The first sensor's log and console go to the search's first that takes
  // its wake-up: one before it that does not is no sensor (the one sensor's
  // start, as ever, then this one's). Only where the first is measured at
  // all: another sensor's readings never go into its log.
  std::size_t next = 0;
  std::unique_ptr<Illuminance> first;
  PlannedSensor first_plan;
  if (!plan.empty() && plan.front().first) {
    for (; next < plan.size() && plan[next].found && first == nullptr; ++next) {
      PlannedSensor candidate = plan[next];
      candidate.first = true;
      if (!candidate.calibrated && settings.calibrated) {
        candidate.calibrated = true;
        candidate.calibration = settings.calibration;
      }
      auto sensor = std::make_unique<Illuminance>(
          candidate.device, static_cast<std::uint8_t>(candidate.address), nullptr);
      sensor->set_calibration(candidate.calibration);
      if (sensor->Open()) {
        first = std::move(sensor);
        first_plan = candidate;
      } else {
        LeftAlone(candidate);
      }
    }
  }
  if (first != nullptr) {
    const std::string where =
        first_plan.name == first_plan.location ? "" : ": " + first_plan.location;
    LOG_CONSOLE(info, "Sensor {}{}, its log logs/light_test.log.", first_plan.name, where);
  }
  // The others, each in a thread of its own; the journal says each one,
  // where, and its log, once a start.
  std::vector<std::thread> threads;
  Started started(plan.size() - next);
  std::vector<std::size_t> measuring;
  for (std::size_t i = next; i < plan.size(); ++i) {
    const PlannedSensor& sensor = plan[i];
    if (!sensor.found && sensor.device.empty()) {
      LOG_CONSOLE(err,
                  "Sensor {} ({}) named in {}: its bus is not on this board; looking again at the "
                  "next start.",
                  sensor.name, sensor.location, path);
      started.Said(i, false);
      continue;
    }
    struct stat before;
    const std::string log = "logs/" + sensor.name + "/light_test.log";
    const bool had_log =
        stat((LogDirectory() + "/" + sensor.name + "/light_test.log").c_str(), &before) == 0;
    std::shared_ptr<spdlog::logger> own = OpenSensorLog(sensor.name);
    // Another sensor's log would take its readings under the wrong name.
    if (!own) {
      LOG_CONSOLE(err, "Sensor {} ({}): no log file, not measured.", sensor.name, sensor.location);
      started.Said(i, false);
      continue;
    }
    if (sensor.found) {
      const std::string where = sensor.name == sensor.location ? "" : ": " + sensor.location;
      LOG_CONSOLE(info, "Sensor {}{}, its log {}.", sensor.name, where, log);
    } else {
      LOG_CONSOLE(err, "Sensor {} ({}) named in {} does not answer: looking again every 10 s.",
                  sensor.name, sensor.location, path);
    }
    threads.emplace_back(MeasureOne, sensor, i, had_log, own, std::cref(settings), std::cref(path),
                         &started);
  }
  // Which log folder is which sensor's, for the readers, once each has
  // woken or not (beside the measuring, which it never holds up): the
  // first's name is in no folder's.
  const std::string first_name = first != nullptr ? first_plan.name : "";
  threads.emplace_back([&plan, &started, first_name] {
    std::string names = first_name.empty() ? "" : first_name + " .\n";
    for (std::size_t i : started.Measured(std::chrono::seconds(60))) {
      names += plan[i].name + " " + plan[i].name + "\n";
    }
    std::string error;
    mkdir(LogDirectory().c_str(), 0755);
    if (!WriteSettingsFile(LogDirectory() + "/" + kSensorsFile, names, &error)) {
      LOG_CONSOLE(err, "{}", error);
    }
  });
  if (first != nullptr) {
    SaySettings(nullptr, settings, first_plan.calibrated, first_plan.calibration, path);
    Measure(*first, nullptr);
  }
  for (std::thread& thread : threads) thread.join();
  return -1;
}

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
  // The board's sensors, as the service's search found them at this start;
  // by hand, the settings that speak of sensors have the tool search itself.
  const char* listed = std::getenv("LIGHT_TEST_SENSORS");
  SensorList list;
  if (listed != nullptr && *listed != '\0') {
    std::string text;
    if (ReadSettingsText(listed, &text, &error)) list = ParseSensorList(text);
  } else if (SeveralSensors(list, settings)) {
    list = SearchBoard();
  }
  if (SeveralSensors(list, settings)) return MeasureAll(list, settings, path);

  Illuminance illuminance;
  illuminance.set_calibration(settings.calibration);
  if (!illuminance.Open()) return -1;
  SaySettings(nullptr, settings, settings.calibrated, settings.calibration, path);
  Measure(illuminance, nullptr);
}
