#ifndef LIGHT_TEST_SRC_ILLUMINANCE_SEARCH_H_
#define LIGHT_TEST_SRC_ILLUMINANCE_SEARCH_H_

#include <functional>
#include <string>
#include <vector>

// Finding every sensor on a board: on each I2C bus and on each channel of
// the multiplexers on them, at 0x23 and 0x5C, by reading only.

// One bus, /dev/i2c-N, as sysfs describes it: a board's own bus, or a
// multiplexer's channel (the kernel's pca954x makes each channel a bus).
struct BusNode {
  int number = 0;
  int parent = -1;  // the bus the multiplexer sits on; -1 for a board's own bus
  unsigned mux_address = 0;
  int channel = -1;
};

enum class Answer { kNo, kYes, kSlow };
// Whether a device answers a one-byte read at an address of a bus. Each
// read of a channel connects it, and it stays connected until its
// multiplexer connects another: a parent bus and other multiplexers' channels
// show it too.
using Probe = std::function<Answer(int bus, unsigned address)>;

struct FoundSensor {
  std::string location;  // the name by where it is, see LocationName
  int bus = 0;
  unsigned address = 0;
};

struct SearchResult {
  std::vector<FoundSensor> sensors;  // the first one is the one a one-sensor board measures
  // A bus whose transfers took seconds to fail: not asked again.
  std::vector<int> slow_buses;
};

constexpr unsigned kSensorAddresses[] = {0x23, 0x5C};

// Finds the sensors on `buses`, the board's own buses in `buses`' order
// first (a Raspberry Pi's header bus before the others), each one's
// multiplexer channels after it. A sensor on a channel is that channel's
// only: the answers it gives through the parent bus, or through another
// multiplexer's channels while its own channel stayed connected, are told
// apart by connecting another multiplexer's empty channel first.
SearchResult FindSensors(const std::vector<BusNode>& buses, const Probe& probe);

// Where a bus is, the same at every boot: "i2c1" for the board's bus 1,
// "i2c1-mux70.3" for channel 3 of the multiplexer at 0x70 on it (nested:
// "i2c1-mux70.3-mux71.0"). Channels' bus numbers change with the boot's
// order; their place does not.
std::string BusLocation(const std::vector<BusNode>& buses, int bus);
// A sensor's: its bus's, then its address: "i2c1-23", "i2c1-mux70.3-5c".
std::string LocationName(const std::vector<BusNode>& buses, int bus, unsigned address);

// The board's buses from sysfs (`root` is "/sys" but in tests): each
// /sys/class/i2c-dev/i2c-N, a channel where its adapter has "mux_device"
// (the multiplexer, "B-00AA"), whose "channel-C" link names it.
std::vector<BusNode> ReadBuses(const std::string& root);

// What a search found, as find-sensors writes it and the service hands it
// to the tool: "sensor LOCATION DEVICE 0xAA" lines, the first sensor first,
// "bus LOCATION DEVICE" for the buses where a sensor may answer later,
// "slow DEVICE" and "looked DEVICE". Other lines are left out.
struct ListedSensor {
  std::string location;
  std::string device;
  unsigned address = 0;
};
struct SensorList {
  std::vector<ListedSensor> sensors;
  std::vector<std::pair<std::string, std::string>> buses;  // location, device
  std::vector<std::string> slow;                           // devices
  std::vector<std::string> looked;                         // every bus's device
};
SensorList ParseSensorList(const std::string& text);
std::string FormatSensorList(const SensorList& list);

// Searches this board: its buses from /sys (a Raspberry Pi's header bus 1
// first), each read through /dev/i2c-N.
SensorList SearchBoard();

#endif  // LIGHT_TEST_SRC_ILLUMINANCE_SEARCH_H_
