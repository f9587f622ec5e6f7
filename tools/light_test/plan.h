#ifndef LIGHT_TEST_TOOLS_LIGHT_TEST_PLAN_H_
#define LIGHT_TEST_TOOLS_LIGHT_TEST_PLAN_H_

#include <string>
#include <vector>

#include "illuminance/search.h"
#include "settings/settings.h"

// Which sensors the tool measures, from what the search found and what the
// settings say.
struct PlannedSensor {
  std::string name;      // the user's, else the location
  std::string location;  // where it is
  std::string device;    // "" where its bus is not on this board
  unsigned address = 0;
  bool first = false;  // the search's first: the one sensor's log and console
  bool found = true;   // false: named in the settings, not found; looked for again
  bool calibrated = false;
  double calibration = 1.0;
};

// The file in the logs' directory that says which sensor's log is where:
// "NAME FOLDER" lines, "." for the first sensor's (the directory itself).
constexpr const char* kSensorsFile = "sensors";

// Whether the tool measures several sensors: a list was handed to it, and
// it holds more than one sensor or the settings say something of sensors.
// Otherwise it measures the one sensor on /dev/i2c-0, as ever.
bool SeveralSensors(const SensorList& list, const ToolSettings& settings);

// The sensors to measure, the search's order, then those named and not
// found. False, with why, when `sensors` names what is no sensor's name or
// place.
bool PlanSensors(const SensorList& list, const ToolSettings& settings,
                 std::vector<PlannedSensor>* plan, std::string* error);

#endif  // LIGHT_TEST_TOOLS_LIGHT_TEST_PLAN_H_
