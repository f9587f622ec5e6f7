#ifndef LIGHT_TEST_SRC_ILLUMINANCE_ILLUMINANCE_H_
#define LIGHT_TEST_SRC_ILLUMINANCE_ILLUMINANCE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "illuminance/range.h"

namespace spdlog {
class logger;
}

// Ambient light sensor with the BH1750 command set on the board's first I2C
// bus (or the bus given), reached through the i2c-dev character device.
class Illuminance {
 public:
  static constexpr const char* kI2cDevice = "/dev/i2c-0";
  static constexpr std::uint8_t kPrimaryAddress = 0x23;
  static constexpr std::uint8_t kSecondaryAddress = 0x5C;
  static constexpr std::uint8_t kPowerOn = 0x01;
  static constexpr std::uint8_t kReset = 0x07;
  // Power on, reset the data register, start continuous high-resolution
  // measuring; one byte per bus write, in this order.
  static constexpr std::array<std::uint8_t, 3> kWakeSequence = {kPowerOn, kReset, kContinuousHigh};
  static constexpr std::uint8_t kPowerDown = 0x00;
  // The MTreg is written as two commands: its top three bits, then its low
  // five.
  static constexpr std::uint8_t kMtregHigh = 0x40;
  static constexpr std::uint8_t kMtregLow = 0x60;
  static constexpr unsigned kWakeBytePauseUs = 1000;
  // After a wake-up at the standard range: the measurement under way ends
  // with the MTreg the chip had (up to 180 ms at 69, 81 ms at 31), the next
  // runs at 69 (up to 180 ms).
  static constexpr unsigned kSettleUs = 300000;
  // After the wake-up in Open: a chip that an earlier run left on the dark
  // range may be measuring at MTreg 254 (up to 663 ms) before it measures at
  // 69 (up to 180 ms).
  static constexpr unsigned kOpenSettleUs = 900000;
  // The waits of one reading together, at most: a reading measured again on
  // another range still comes at most two seconds after the one before.
  static constexpr unsigned kReadBudgetUs = 900000;

  Illuminance();
  // A sensor at `address` on `device` (0: the primary, else the secondary
  // address), whose lines go to `log` where given, else the application log.
  Illuminance(std::string device, std::uint8_t address, spdlog::logger* log);
  // Leaves the sensor measuring and the bus open: the operating system
  // releases the descriptor at process end.
  ~Illuminance() = default;

  Illuminance(const Illuminance&) = delete;
  Illuminance& operator=(const Illuminance&) = delete;

  // Every lux this driver reports or logs is the measured one times this
  // factor (1 unless set): the sensor's calibration against a lux meter.
  void set_calibration(double factor) { calibration_ = factor; }

  // Opens the bus and wakes the sensor at the primary, else the secondary
  // address. False when the bus cannot be opened or no sensor acknowledged a
  // whole wake sequence; the bus is then closed again.
  bool Open();
  // The latest reading in lux; 0.0 when no reading could be taken. A failed
  // reading is logged as an error, and the sensor is woken again at its
  // address before the next one (it may have lost power), once a call until
  // it answers; the first reading after that is a fresh measurement.
  // A count that the range in force does not measure well (beyond its top,
  // or dark on the standard range) is measured again on the range that
  // does, in the same call; a reading that leaves its range's band changes
  // the range for the next one. Each change is said in a line of its own,
  // and light beyond the widest range too.
  double Read();
  // Powers the sensor down and closes the bus; harmless when closed.
  void Close();

 private:
  // Selects `address` and writes the wake sequence there; true when every
  // byte was acknowledged.
  bool Wake(std::uint8_t address);
  // Wakes the sensor again at its address for the range in force, and waits
  // for its first measurement; false (and logged) when it did not answer.
  bool Rewake(unsigned* waited_us);
  // Writes the wake sequence and the MTreg in force to the selected address,
  // stopping at the first byte that is not acknowledged; true when all were.
  // The chip keeps its MTreg through a wake-up unless it lost power (and a
  // restarted tool finds it as the last run left it), so it is always said.
  bool WriteWakeSequence();
  // Starts the chip afresh on the range in force: power down (whatever it
  // measured stops), power on, reset, the MTreg, the mode.
  bool Restart();
  bool WriteMtreg();
  // One command byte and its pause; false when it was not acknowledged.
  bool Command(std::uint8_t command);
  // Two bytes from the sensor; false (and logged) when they did not come.
  bool ReadCount(std::uint16_t& count);
  // Changes the range, and says so; false (and logged) when the sensor did
  // not take it. The next count read is measured wholly on the new range.
  bool ChangeRange(Range range);
  // Waits until a count measured since the last change can be read.
  void AwaitCount();
  // Logs a failed reading and leaves the sensor to be woken again.
  void Failed(std::string_view reason);

  std::string device_ = kI2cDevice;
  std::uint8_t only_address_ = 0;  // the one address to wake, 0 for either
  spdlog::logger* log_ = nullptr;
  int fd_;
  std::uint8_t address_ = 0;  // where the sensor answered in Open
  bool lost_ = false;         // the last reading failed
  Range range_ = Range::kStandard;
  // Whether the chip may still be measuring on the dark range: its
  // measurements then take up to 663 ms.
  bool may_be_dark_ = true;
  bool changed_ = false;  // a count measured wholly on range_ is due at ready_at_
  std::chrono::steady_clock::time_point ready_at_;
  double calibration_ = 1.0;
  std::chrono::steady_clock::time_point lost_since_;
};

#endif  // LIGHT_TEST_SRC_ILLUMINANCE_ILLUMINANCE_H_
