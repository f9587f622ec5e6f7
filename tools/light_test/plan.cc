/*
 * Turns the search's result and the settings into the ordered list of sensors to measure. First
 * the `sensors` setting, by name or by location, becomes the wanted locations. Without that
 * setting, every sensor found is wanted, and so is every named location. Found sensors that are
 * wanted come first, in the search's order. Wanted ones not found follow, with their device taken
 * from the buses the search saw.
 */
#include "plan.h"

#include <algorithm>
#include <map>

namespace {

// "a-b-23" gives "a-b". A location without '-' gives itself, since rfind returns npos.
std::string BusOf(const std::string& location) { return location.substr(0, location.rfind('-')); }

}  // namespace

bool SeveralSensors(const SensorList& list, const ToolSettings& settings) {
  return list.sensors.size() > 1 || !settings.sensors.empty() || !settings.names.empty() ||
         !settings.calibrations.empty();
}

bool PlanSensors(const SensorList& list, const ToolSettings& settings,
                 std::vector<PlannedSensor>* plan, std::string* error) {
  plan->clear();
  std::map<std::string, std::string> location_of;  // by name
  // If two locations share a name, the later one in `names` wins.
  for (const auto& [location, name] : settings.names) location_of[name] = location;
  const auto name_of = [&](const std::string& location) {
    const auto named = settings.names.find(location);
    return named == settings.names.end() ? location : named->second;
  };
  // What the settings ask for, as locations: the list given, else every
  // sensor found and every one given a name.
  std::vector<std::string> wanted;
  for (const std::string& sensor : settings.sensors) {
    const auto named = location_of.find(sensor);
    // A name is tried before a location, so a name that looks like a location resolves to the
    // named place.
    if (named != location_of.end()) {
      wanted.push_back(named->second);
    } else if (IsSensorLocation(sensor)) {
      wanted.push_back(sensor);
    } else {
      *error = "sensors names '" + sensor +
               "', which is no sensor's place and no name given (name.PLACE = " + sensor + ")";
      return false;
    }
  }
  if (settings.sensors.empty()) {
    for (const ListedSensor& sensor : list.sensors) wanted.push_back(sensor.location);
    for (const auto& [location, name] : settings.names) {
      if (std::find(wanted.begin(), wanted.end(), location) == wanted.end()) {
        wanted.push_back(location);
      }
    }
  }
  // A factor keyed by name beats one keyed by location. The global factor applies only to the
  // search's first sensor, and only when no factor is keyed to that sensor.
  const auto calibrate = [&](PlannedSensor* sensor) {
    for (const std::string& key : {sensor->name, sensor->location}) {
      const auto factor = settings.calibrations.find(key);
      if (factor == settings.calibrations.end()) continue;
      sensor->calibrated = true;
      sensor->calibration = factor->second;
      return;
    }
    if (sensor->first && settings.calibrated) {
      sensor->calibrated = true;
      sensor->calibration = settings.calibration;
    }
  };
  // Found ones in the search's order, then the missing in the settings'.
  for (std::size_t i = 0; i < list.sensors.size(); ++i) {
    const ListedSensor& found = list.sensors[i];
    // A found sensor that is not wanted is dropped. If that sensor is the search's first, no
    // planned sensor has `first` set.
    if (std::find(wanted.begin(), wanted.end(), found.location) == wanted.end()) continue;
    PlannedSensor sensor{name_of(found.location), found.location, found.device, found.address,
                         i == 0};
    calibrate(&sensor);
    plan->push_back(sensor);
  }
  for (const std::string& location : wanted) {
    const auto listed = std::find_if(list.sensors.begin(), list.sensors.end(),
                                     [&](const ListedSensor& s) { return s.location == location; });
    if (listed != list.sensors.end()) continue;
    PlannedSensor sensor{name_of(location), location, "", 0, false, false};
    // The suffix after the last '-' picks the address: "23" gives 0x23, and any other suffix gives
    // 0x5C.
    sensor.address = location.substr(location.rfind('-') + 1) == "23" ? 0x23 : 0x5C;
    // `device` stays "" when no listed bus matches, which MeasureAll reports as a bus not on this
    // board.
    for (const auto& [bus, device] : list.buses) {
      if (bus == BusOf(location)) sensor.device = device;
    }
    calibrate(&sensor);
    plan->push_back(sensor);
  }
  return true;
}
