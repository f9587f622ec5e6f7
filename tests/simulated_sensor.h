#ifndef LIGHT_TEST_TESTS_SIMULATED_SENSOR_H_
#define LIGHT_TEST_TESTS_SIMULATED_SENSOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

struct SimulatedBus;

// One call that reached the simulated bus device, as the sensor saw it.
struct Transaction {
  enum class Kind { kOpen, kSelect, kWrite, kRead };
  Kind kind;
  unsigned address;                // selected address (kSelect: the one asked for)
  std::vector<std::uint8_t> data;  // bytes written, or bytes returned by a read
  long result;
  int error;  // errno of a failed call, else 0
  std::chrono::steady_clock::time_point time;
};

// "open", "select", "write" or "read".
const char* KindName(Transaction::Kind kind);

// A behavioural model of an ambient light sensor with the BH1750 command set
// behind an emulated /dev/i2c-0 (umockdev). It either hands out scripted
// counts, one per read that finds a finished measurement, or measures light
// given in lux over time as the chip does: back-to-back measurements of
// 120 ms x MTreg / 69 (the datasheet's typical time; SetMeasurementTime
// gives another, such as its most, 180 ms), each count lux x 1.2 x MTreg / 69
// up to 65535, twice that in high-resolution mode 2 (0x11). A measurement
// command starts a measurement with the MTreg set then; a new MTreg takes
// effect from the next measurement; power-down stops measuring. The process,
// and any child that inherits its environment, must run under
// umockdev-wrapper. Several may share the process's emulated board: each on
// its bus, /dev/i2c-N, at its addresses, each with its own light and
// faults; a bus holds as many as are put on it (at other addresses), and
// each descriptor on it has its own address selected, as with the kernel.
class SimulatedSensor {
 public:
  enum class Power { kDown, kOn, kMeasuring };
  static constexpr auto kMeasurementTime = std::chrono::milliseconds(120);
  static constexpr unsigned kPowerOnMtreg = 69;

  // With `with_bus` false the testbed has no /dev/i2c-0 at all.
  explicit SimulatedSensor(bool with_bus = true, int bus = 0);
  ~SimulatedSensor();
  SimulatedSensor(const SimulatedSensor&) = delete;
  SimulatedSensor& operator=(const SimulatedSensor&) = delete;

  // Addresses that acknowledge; by default only 0x23.
  void SetAddresses(std::set<unsigned> addresses);
  // The count of the n-th read (from 0) that finds a finished measurement.
  void SetCount(std::uint16_t count);
  void SetCounts(std::vector<std::uint16_t> counts);  // the last one repeats
  void SetCountSource(std::function<std::uint16_t(std::size_t)> source);
  // Measures light instead: lux as a function of seconds since this call.
  void SetLight(std::function<double(double)> lux);
  // A measurement at MTreg 69 takes this long (in proportion at others).
  void SetMeasurementTime(std::chrono::milliseconds at_69);
  // Faults; call numbers count from 1 over the whole bus.
  void NackWrite(int n);
  void FailReadsFrom(int n);
  void ShortReadsFrom(int n);
  // Only the n-th read fails, or gives one byte.
  void FailRead(int n);
  void ShortRead(int n);
  void RefuseSelection(unsigned address);
  // Acknowledges reads but no command: another kind of device at its address.
  void RefuseCommands();
  // Makes its bus channel `channel` of a multiplexer at `mux` on bus
  // `parent`, as the kernel's sysfs says it.
  void SetMux(int parent, unsigned mux, int channel);
  // Takes the sensor off the bus (a loose wire): nothing it is sent is
  // acknowledged. Plug puts it back as after a power cut, powered down with
  // its data register cleared.
  void Unplug();
  void Plug();

  std::vector<Transaction> Transactions() const;
  Power power() const;
  unsigned mtreg() const;
  // The measurement command in force: 0x10, or 0x11 for mode 2.
  unsigned mode() const;
  // Descriptors of this process open on the bus device.
  int OpenDescriptors() const;

 private:
  friend struct SimulatedBus;
  static int OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, SimulatedBus* bus);
  static int OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, SimulatedBus* bus);
  static int OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, SimulatedBus* bus);
  static int OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, SimulatedBus* bus);

  void Record(Transaction::Kind kind, unsigned address, std::vector<std::uint8_t> data, long result,
              int error);
  bool Acknowledges() const;
  void Command(std::uint8_t opcode);
  std::uint16_t Register();
  // Light mode: finishes the measurements due by `now`.
  void Measure(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::duration MeasurementTime(unsigned mtreg) const;

  SimulatedBus* bus_ = nullptr;  // null: no bus at all

  mutable std::mutex mutex_;
  std::set<unsigned> addresses_{0x23};
  std::set<unsigned> refused_;
  std::function<std::uint16_t(std::size_t)> count_;
  int nack_write_ = 0;
  int fail_reads_from_ = 0;
  int short_reads_from_ = 0;
  std::set<int> failed_reads_;
  std::set<int> short_reads_;
  unsigned selected_ = 0;
  bool plugged_ = true;
  bool refuses_commands_ = false;
  Power power_ = Power::kDown;
  std::uint16_t held_ = 0;  // the data register
  unsigned mtreg_ = kPowerOnMtreg;
  unsigned mode_ = 0x10;
  std::chrono::steady_clock::duration measurement_time_ = kMeasurementTime;
  std::chrono::steady_clock::time_point measure_start_;
  // Light mode: the measurement under way, and the MTreg it runs with.
  std::function<double(double)> light_;
  std::chrono::steady_clock::time_point light_start_;
  std::chrono::steady_clock::time_point measure_end_;
  unsigned measure_mtreg_ = kPowerOnMtreg;
  int writes_ = 0;
  int reads_ = 0;
  std::size_t counts_read_ = 0;  // measurements handed out so far
  std::vector<Transaction> transactions_;
};

#endif  // LIGHT_TEST_TESTS_SIMULATED_SENSOR_H_
