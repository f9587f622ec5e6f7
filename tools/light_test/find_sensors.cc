// Says where the board's sensors are: every I2C bus and multiplexer channel,
// at 0x23 and 0x5C, by reading a byte, never writing, never at an address a
// kernel driver holds. The service's find-bus runs it as the tool's user
// before each start and hands its lines to the tool:
//   sensor LOCATION DEVICE ADDRESS   (the first: the one a one-sensor board measures)
//   bus LOCATION DEVICE              (a bus with a sensor, or where one the
//                                     settings name may answer later)
//   slow DEVICE                      (its transfers took seconds to fail)
//   looked DEVICE                    (every bus looked at)
// The tool gets only the buses it needs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "illuminance/search.h"
#include "settings/settings.h"

int main() {
  SensorList list = SearchBoard();
  // The places the settings name: their buses too, for the tool to look
  // again there. Settings it cannot take are the tool's to refuse.
  const char* named = std::getenv("LIGHT_TEST_CONFIG");
  ToolSettings settings;
  std::string error;
  std::set<std::string> wanted;
  if (ReadToolSettings(named != nullptr && *named != '\0' ? named : kToolSettingsFile, &settings,
                       &error)) {
    for (const auto& [location, name] : settings.names) wanted.insert(location);
    for (const std::string& sensor : settings.sensors) wanted.insert(sensor);
    for (const auto& [sensor, factor] : settings.calibrations) wanted.insert(sensor);
  }
  for (const ListedSensor& sensor : list.sensors) wanted.insert(sensor.location);
  const auto unneeded = [&wanted](const std::pair<std::string, std::string>& bus) {
    return std::none_of(wanted.begin(), wanted.end(), [&bus](const std::string& location) {
      return location.substr(0, location.rfind('-')) == bus.first;
    });
  };
  list.buses.erase(std::remove_if(list.buses.begin(), list.buses.end(), unneeded),
                   list.buses.end());
  std::fputs(FormatSensorList(list).c_str(), stdout);
  return 0;
}
