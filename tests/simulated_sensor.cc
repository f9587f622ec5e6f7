/*
 * Emulates light sensors on I2C character devices inside one shared umockdev testbed. SimulatedBus
 * registers an emulated /dev/i2c-N node and routes its connect, ioctl, write and read signals to
 * SimulatedSensor's static handlers, which pick the sensor whose address set holds the address the
 * descriptor bound with I2C_SLAVE. Written bytes go one by one to Command, which updates power
 * state, mode and MTreg. Reads return the held 16-bit count big-endian, taken either from a light
 * function of elapsed time or from a count source. Opens and selections are recorded on every
 * sensor of the bus, writes and reads on the one reached, with faults injected by the setters.
 */
#include "simulated_sensor.h"

#include <dirent.h>
#include <errno.h>
#include <fmt/format.h>
#include <linux/i2c-dev.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace {
// Command matches the two MTreg opcodes by mask, not equality, because their low bits carry the
// register's value.
enum : std::uint8_t {
  kOpPowerDown = 0x00,
  kOpPowerOn = 0x01,
  kOpReset = 0x07,
  kOpContinuousHigh = 0x10,
  kOpContinuousHigh2 = 0x11,
  kOpMtregHigh = 0x40,  // 0x40-0x47: MTreg bits 7..5
  kOpMtregLow = 0x60,   // 0x60-0x7F: MTreg bits 4..0
};

// Prints umockdev's message when one is given, otherwise "failed", and aborts.
void Die(const char* what, GError* error) {
  std::fprintf(stderr, "simulated sensor: %s: %s\n", what, error ? error->message : "failed");
  std::abort();
}

}  // namespace

// Indexes the table by the enumerator's value, so it relies on Transaction::Kind being declared in
// the order open, select, write, read.
const char* KindName(Transaction::Kind kind) {
  static const char* const kNames[] = {"open", "select", "write", "read"};
  return kNames[static_cast<int>(kind)];
}

// One emulated /dev/i2c-N and the sensors on it; the process's board, one
// umockdev testbed, lives while any sensor (or a board without a bus) does.
struct SimulatedBus {
  static UMockdevTestbed* testbed;
  static int users;
  static std::map<int, SimulatedBus*> buses;

  // Every call counts one more user, even when the testbed already exists, so each call must be
  // paired with one Release.
  static UMockdevTestbed* Testbed() {
    if (users++ == 0) testbed = umockdev_testbed_new();
    return testbed;
  }
  // The last Release unrefs the testbed and clears the pointer, so the next Testbed call builds a
  // fresh one.
  static void Release() {
    if (--users == 0) {
      g_object_unref(testbed);
      testbed = nullptr;
    }
  }

  // The sensor is appended, so the first to join a bus is the fallback that Selected returns.
  static SimulatedBus* Join(int number, SimulatedSensor* sensor) {
    SimulatedBus*& bus = buses[number];
    if (bus == nullptr) bus = new SimulatedBus(number);
    std::lock_guard<std::mutex> lock(bus->mutex);
    bus->sensors.push_back(sensor);
    return bus;
  }
  // When the last sensor leaves, the bus is taken out of the registry and deleted; its destructor
  // detaches the node and gives up the testbed reference.
  static void Leave(SimulatedBus* bus, SimulatedSensor* sensor) {
    {
      std::lock_guard<std::mutex> lock(bus->mutex);
      bus->sensors.erase(std::find(bus->sensors.begin(), bus->sensors.end(), sensor));
      if (!bus->sensors.empty()) return;
    }
    buses.erase(bus->number);
    delete bus;
  }

  // Adds a sysfs device from umockdev's text record (P path, N node, E property, A attribute) and
  // connects all four handlers with this bus as their data. It then stores the node's link target,
  // which OpenDescriptors compares against /proc/self/fd.
  explicit SimulatedBus(int n) : number(n), node("/dev/i2c-" + std::to_string(n)) {
    Testbed();
    const std::string record = "P: /devices/i2c-" + std::to_string(n) + "\nN: i2c-" +
                               std::to_string(n) +
                               "\nE: SUBSYSTEM=i2c-dev\nA: dev=89:" + std::to_string(n) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) Die("add bus", error);
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "client-connected", G_CALLBACK(SimulatedSensor::OnConnected), this);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(SimulatedSensor::OnIoctl), this);
    g_signal_connect(handler, "handle-write", G_CALLBACK(SimulatedSensor::OnWrite), this);
    g_signal_connect(handler, "handle-read", G_CALLBACK(SimulatedSensor::OnRead), this);
    if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), handler, &error)) {
      Die("attach ioctl handler", error);
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string path = std::string(root) + node;
    g_free(root);
    char target[256] = {};
    if (readlink(path.c_str(), target, sizeof(target) - 1) > 0) device = target;
  }
  // Undoes the constructor: detaches the handler, drops it, removes the sysfs device and releases
  // the testbed.
  ~SimulatedBus() {
    umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
    g_signal_handlers_disconnect_by_data(handler, this);
    g_object_unref(handler);
    umockdev_testbed_remove_device(testbed, ("/sys/devices/i2c-" + std::to_string(number)).c_str());
    Release();
  }

  // The sensor a descriptor's transfers reach: the one at its address, else
  // the first (which does not acknowledge).
  SimulatedSensor* Selected(UMockdevIoctlClient* client) {
    // An unseen client default-inserts address 0. The bus mutex is held while each sensor's mutex_
    // is taken, so no code may lock them in the reverse order.
    std::lock_guard<std::mutex> lock(mutex);
    const unsigned address = selected[client];
    for (SimulatedSensor* sensor : sensors) {
      std::lock_guard<std::mutex> chip(sensor->mutex_);
      if (sensor->addresses_.count(address) != 0) return sensor;
    }
    return sensors.front();
  }
  // Returns a copy, so callers can lock each sensor without holding the bus mutex.
  std::vector<SimulatedSensor*> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return sensors;
  }
  void Select(UMockdevIoctlClient* client, unsigned address) {
    std::lock_guard<std::mutex> lock(mutex);
    selected[client] = address;
  }
  unsigned SelectedAddress(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex);
    return selected[client];
  }

  const int number;
  const std::string node;
  // Compared with /proc/self/fd link targets to count descriptors open on this node.
  std::string device;  // what the emulated node stands for
  UMockdevIoctlBase* handler = nullptr;
  std::mutex mutex;
  std::vector<SimulatedSensor*> sensors;
  // The address each open descriptor bound with I2C_SLAVE; 0 until it binds one.
  std::map<UMockdevIoctlClient*, unsigned> selected;
};

UMockdevTestbed* SimulatedBus::testbed = nullptr;
int SimulatedBus::users = 0;
std::map<int, SimulatedBus*> SimulatedBus::buses;

// Starting with SetCount(0) makes Register return 0 before any light or count is set. A sensor
// without a bus still takes a testbed reference.
SimulatedSensor::SimulatedSensor(bool with_bus, int bus) {
  SetCount(0);
  if (!with_bus) {
    SimulatedBus::Testbed();
    return;
  }
  bus_ = SimulatedBus::Join(bus, this);
}

SimulatedSensor::~SimulatedSensor() {
  if (bus_ == nullptr) {
    SimulatedBus::Release();
    return;
  }
  SimulatedBus::Leave(bus_, this);
}

void SimulatedSensor::SetAddresses(std::set<unsigned> addresses) {
  std::lock_guard<std::mutex> lock(mutex_);
  addresses_ = std::move(addresses);
}

void SimulatedSensor::SetCount(std::uint16_t count) {
  SetCountSource([count](std::size_t) { return count; });
}

// Read n gets counts[n], and the last value repeats afterwards: {5, 9} gives 5, 9, 9, … An empty
// list gives 0.
void SimulatedSensor::SetCounts(std::vector<std::uint16_t> counts) {
  SetCountSource([counts = std::move(counts)](std::size_t n) {
    return counts.empty() ? std::uint16_t{0} : counts[std::min(n, counts.size() - 1)];
  });
}

void SimulatedSensor::SetCountSource(std::function<std::uint16_t(std::size_t)> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = std::move(source);
}

// Resets light_start_, so the light function's seconds argument counts from this call.
void SimulatedSensor::SetLight(std::function<double(double)> lux) {
  std::lock_guard<std::mutex> lock(mutex_);
  light_ = std::move(lux);
  light_start_ = std::chrono::steady_clock::now();
}

// The given duration is the one used when MTreg equals kPowerOnMtreg; MeasurementTime scales it
// for other values.
void SimulatedSensor::SetMeasurementTime(std::chrono::milliseconds at_69) {
  std::lock_guard<std::mutex> lock(mutex_);
  measurement_time_ = at_69;
}

// Only the n-th write, counted from 1 over all writes to this sensor, is refused.
void SimulatedSensor::NackWrite(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  nack_write_ = n;
}

// Every read from the n-th on fails; 0 leaves reads working.
void SimulatedSensor::FailReadsFrom(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_reads_from_ = n;
}

void SimulatedSensor::ShortReadsFrom(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_reads_from_ = n;
}

void SimulatedSensor::FailRead(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  failed_reads_.insert(n);
}

void SimulatedSensor::ShortRead(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_reads_.insert(n);
}

// An I2C_SLAVE call for this address then fails with EBUSY for every descriptor on the bus.
void SimulatedSensor::RefuseSelection(unsigned address) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_.insert(address);
}

// Every write is then refused with EREMOTEIO, even at a matching address.
void SimulatedSensor::RefuseCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  refuses_commands_ = true;
}

// Builds devices/P-00MM under the testbed's sysfs (parent 2 and mux 0x70 give "2-0070"). It links
// channel-C in that directory to this bus and links this bus's mux_device back to it. It needs a
// bus, and a second call for the same bus finds the links already made and throws.
void SimulatedSensor::SetMux(int parent, unsigned mux, int channel) {
  gchar* sys = umockdev_testbed_get_sys_dir(SimulatedBus::testbed);
  const std::string devices = std::string(sys) + "/devices/";
  g_free(sys);
  const std::string mux_name = fmt::format("{}-{:04x}", parent, mux);
  const std::string bus = "i2c-" + std::to_string(bus_->number);
  std::filesystem::create_directories(devices + mux_name);
  std::filesystem::create_symlink("../" + bus,
                                  devices + mux_name + "/channel-" + std::to_string(channel));
  std::filesystem::create_symlink("../" + mux_name, devices + bus + "/mux_device");
}

// Only stops acknowledgement; power, mode and held count are kept until Plug.
void SimulatedSensor::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  plugged_ = false;
}

// Comes back as after a power cut: powered down, count cleared, MTreg and mode at their defaults.
void SimulatedSensor::Plug() {
  std::lock_guard<std::mutex> lock(mutex_);
  plugged_ = true;
  power_ = Power::kDown;
  held_ = 0;
  mtreg_ = kPowerOnMtreg;
  mode_ = kOpContinuousHigh;
}

std::vector<Transaction> SimulatedSensor::Transactions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transactions_;
}

// A sensor without a bus always counts 0; entries whose link cannot be read are skipped.
int SimulatedSensor::OpenDescriptors() const {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && bus_ != nullptr &&
        bus_->device == target) {
      ++n;
    }
  }
  closedir(dir);
  return n;
}

SimulatedSensor::Power SimulatedSensor::power() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return power_;
}

unsigned SimulatedSensor::mtreg() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mtreg_;
}

unsigned SimulatedSensor::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

// Callers must hold mutex_; every shown caller does.
void SimulatedSensor::Record(Transaction::Kind kind, unsigned address,
                             std::vector<std::uint8_t> data, long result, int error) {
  transactions_.push_back(
      {kind, address, std::move(data), result, error, std::chrono::steady_clock::now()});
}

// Callers must hold mutex_. selected_ is copied from the bus's binding by OnWrite and OnRead just
// before this call.
bool SimulatedSensor::Acknowledges() const { return plugged_ && addresses_.count(selected_) != 0; }

void SimulatedSensor::Command(std::uint8_t opcode) {
  const auto now = std::chrono::steady_clock::now();
  // Finishes any measurement due by now under the old settings, so a period already ended keeps
  // the MTreg and mode it ran with.
  if (light_ && power_ == Power::kMeasuring) Measure(now);
  // MTreg 138 (0b10001010) is written as 0x44 for bits 7..5, then 0x6A for bits 4..0.
  if ((opcode & 0xF8) == kOpMtregHigh) {
    mtreg_ = (mtreg_ & 0x1F) | (opcode & 0x07) << 5;
    return;
  }
  if ((opcode & 0xE0) == kOpMtregLow) {
    mtreg_ = (mtreg_ & 0xE0) | (opcode & 0x1F);
    return;
  }
  switch (opcode) {
    case kOpPowerDown:
      power_ = Power::kDown;
      break;
    case kOpPowerOn:
      // Power-on only lifts kDown, so a sensor that is measuring keeps measuring.
      if (power_ == Power::kDown) power_ = Power::kOn;
      break;
    case kOpReset:
      // The sensor ignores a reset while powered down.
      if (power_ != Power::kDown) held_ = 0;
      break;
    case kOpContinuousHigh:
    // Takes a snapshot of MTreg for this period; the first result is due one MeasurementTime after
    // the command.
    case kOpContinuousHigh2:
      mode_ = opcode;
      power_ = Power::kMeasuring;
      measure_start_ = now;
      measure_mtreg_ = mtreg_;
      measure_end_ = now + MeasurementTime(measure_mtreg_);
      break;
    default:
      break;
  }
}

// Multiplying before dividing keeps integer precision: twice kPowerOnMtreg gives twice
// measurement_time_.
std::chrono::steady_clock::duration SimulatedSensor::MeasurementTime(unsigned mtreg) const {
  return measurement_time_ * mtreg / kPowerOnMtreg;
}

// Catches up every period that ended by now. Each period uses the light at its end and the MTreg
// snapshot from its start, so an MTreg change takes effect from the next period. At 100 lx with
// the snapshot equal to kPowerOnMtreg, mode 0x10 holds 120 and 0x11 holds 240. Negative light
// counts as 0, and counts clamp at 65535.
void SimulatedSensor::Measure(std::chrono::steady_clock::time_point now) {
  while (measure_end_ <= now) {
    const double seconds = std::chrono::duration<double>(measure_end_ - light_start_).count();
    const double count =
        std::floor(std::max(0.0, light_(seconds)) * 1.2 * (mode_ == kOpContinuousHigh2 ? 2 : 1) *
                   measure_mtreg_ / kPowerOnMtreg);
    held_ = static_cast<std::uint16_t>(std::min(count, 65535.0));
    measure_mtreg_ = mtreg_;
    measure_end_ += MeasurementTime(measure_mtreg_);
  }
}

std::uint16_t SimulatedSensor::Register() {
  if (light_) {
    if (power_ == Power::kMeasuring) Measure(std::chrono::steady_clock::now());
    return held_;
  }
  // In count mode, once the first period has elapsed, each read takes the next index, so every
  // later read advances the count source.
  if (power_ == Power::kMeasuring &&
      std::chrono::steady_clock::now() - measure_start_ >= MeasurementTime(measure_mtreg_)) {
    held_ = count_(counts_read_++);
  }
  return held_;
}

// A new descriptor starts unbound at address 0; its open is recorded on every sensor of the bus.
int SimulatedSensor::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                 SimulatedBus* bus) {
  bus->Select(client, 0);  // a fresh descriptor has no address bound
  for (SimulatedSensor* self : bus->All()) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->Record(Transaction::Kind::kOpen, 0, {}, 0, 0);
  }
  return TRUE;
}

// Only I2C_SLAVE is handled; any other request fails with ENOTTY. An address above 0x7F gives
// EINVAL, and one refused by any sensor gives EBUSY. On either error the descriptor keeps its
// previous binding.
int SimulatedSensor::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, SimulatedBus* bus) {
  if (umockdev_ioctl_client_get_request(client) != I2C_SLAVE) {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  unsigned long address = 0;
  std::memcpy(&address, arg->data,
              std::min(sizeof(address), static_cast<std::size_t>(arg->data_len)));
  int error = 0;
  const std::vector<SimulatedSensor*> sensors = bus->All();
  for (SimulatedSensor* self : sensors) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (address > 0x7F) error = EINVAL;
    if (error == 0 && self->refused_.count(address) != 0) error = EBUSY;
  }
  if (error == 0) bus->Select(client, static_cast<unsigned>(address));
  for (SimulatedSensor* self : sensors) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->Record(Transaction::Kind::kSelect, address, {}, error == 0 ? 0 : -1, error);
  }
  umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
  return TRUE;
}

// Selected releases the bus mutex before the sensor's mutex_ is taken. writes_ also counts refused
// writes, so NackWrite's index covers all of them.
int SimulatedSensor::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, SimulatedBus* bus) {
  SimulatedSensor* self = bus->Selected(client);
  const unsigned selected = bus->SelectedAddress(client);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->selected_ = selected;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::vector<std::uint8_t> bytes(arg->data, arg->data + arg->data_len);
  const int n = ++self->writes_;
  if (!self->Acknowledges() || n == self->nack_write_ || self->refuses_commands_) {
    self->Record(Transaction::Kind::kWrite, self->selected_, std::move(bytes), -1, EREMOTEIO);
    umockdev_ioctl_client_complete(client, -1, EREMOTEIO);
    return TRUE;
  }
  // Each byte is a separate command, so one write can change MTreg and start a measurement.
  for (std::uint8_t opcode : bytes) self->Command(opcode);
  const long length = static_cast<long>(bytes.size());
  self->Record(Transaction::Kind::kWrite, self->selected_, std::move(bytes), length, 0);
  umockdev_ioctl_client_complete(client, length, 0);
  return TRUE;
}

// reads_ also counts failed reads, so the indexes for failed and short reads cover every read.
int SimulatedSensor::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, SimulatedBus* bus) {
  SimulatedSensor* self = bus->Selected(client);
  const unsigned selected = bus->SelectedAddress(client);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->selected_ = selected;
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const int n = ++self->reads_;
  if (!self->Acknowledges() || (self->fail_reads_from_ > 0 && n >= self->fail_reads_from_) ||
      self->failed_reads_.count(n) != 0) {
    self->Record(Transaction::Kind::kRead, self->selected_, {}, -1, EREMOTEIO);
    umockdev_ioctl_client_complete(client, -1, EREMOTEIO);
    return TRUE;
  }
  const std::uint16_t count = self->Register();
  // High byte first: a count of 400 (0x0190) is sent as 0x01, 0x90.
  std::vector<std::uint8_t> sent = {static_cast<std::uint8_t>(count >> 8),
                                    static_cast<std::uint8_t>(count & 0xFF)};
  // Truncated to the caller's buffer, and to one byte when a short read is due.
  std::size_t length = std::min(sent.size(), static_cast<std::size_t>(arg->data_len));
  if ((self->short_reads_from_ > 0 && n >= self->short_reads_from_) ||
      self->short_reads_.count(n) != 0)
    length = std::min<std::size_t>(length, 1);
  sent.resize(length);
  std::memcpy(arg->data, sent.data(), length);
  self->Record(Transaction::Kind::kRead, self->selected_, sent, static_cast<long>(length), 0);
  umockdev_ioctl_client_complete(client, static_cast<long>(length), 0);
  return TRUE;
}
