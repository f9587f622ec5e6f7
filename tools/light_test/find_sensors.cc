// Says where the board's sensors are: every I2C bus and multiplexer channel,
// at 0x23 and 0x5C, by reading a byte, never writing, never at an address a
// kernel driver holds. The service's find-bus runs it as the tool's user
// before each start and hands its lines to the tool:
//   sensor LOCATION DEVICE ADDRESS   (the first: the one a one-sensor board measures)
//   bus LOCATION DEVICE              (every bus, for a sensor named but not found)
//   slow DEVICE                      (its transfers took seconds to fail)

#include <cstdio>

#include "illuminance/search.h"

int main() {
  std::fputs(FormatSensorList(SearchBoard()).c_str(), stdout);
  return 0;
}
