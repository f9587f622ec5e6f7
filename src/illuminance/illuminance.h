#ifndef LIGHT_TEST_SRC_ILLUMINANCE_ILLUMINANCE_H_
#define LIGHT_TEST_SRC_ILLUMINANCE_ILLUMINANCE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

// Ambient light sensor with the BH1750 command set on the board's first I2C
// bus, reached through the i2c-dev character device.
class Illuminance {
 public:
  static constexpr const char* kI2cDevice = "/dev/i2c-0";
  static constexpr std::uint8_t kPrimaryAddress = 0x23;
  static constexpr std::uint8_t kSecondaryAddress = 0x5C;
  // Power on, reset the data register, start continuous high-resolution
  // measuring; one byte per bus write, in this order.
  static constexpr std::array<std::uint8_t, 3> kWakeSequence = {0x01, 0x07, 0x10};
  static constexpr std::uint8_t kPowerDown = 0x00;
  static constexpr double kCountsPerLux = 1.2;
  // The measurement time register (MTreg) scales the count per lux: 69 after
  // power-on, the standard range, up to 54,612.5 lx; at 31 the range reaches
  // 121,556.85 lx. It is written as two commands: its top three bits, then
  // its low five.
  static constexpr std::uint8_t kStandardMtreg = 69;
  static constexpr std::uint8_t kWideMtreg = 31;
  static constexpr std::uint8_t kMtregHigh = 0x40;
  static constexpr std::uint8_t kMtregLow = 0x60;
  // A count at the top of the range is light at or above the range's top.
  static constexpr std::uint16_t kFullScale = 0xFFFF;
  // The wide range goes back to the standard one below this: well under the
  // standard top, so light that hovers near it does not switch every second.
  static constexpr double kStandardBelowLux = 40000.0;
  static constexpr unsigned kWakeBytePauseUs = 1000;
  // Long enough for a high-resolution measurement with the new setting to be
  // ready: the one under way ends with the old MTreg (up to 180 ms at 69),
  // the next runs with the new one (up to 81 ms at 31).
  static constexpr unsigned kSettleUs = 300000;

  Illuminance();
  // Leaves the sensor measuring and the bus open: the operating system
  // releases the descriptor at process end.
  ~Illuminance() = default;

  Illuminance(const Illuminance&) = delete;
  Illuminance& operator=(const Illuminance&) = delete;

  // Opens the bus and wakes the sensor at the primary, else the secondary
  // address. False when the bus cannot be opened or no sensor acknowledged a
  // whole wake sequence; the bus is then closed again.
  bool Open();
  // The latest reading in lux; 0.0 when no reading could be taken. A failed
  // reading is logged as an error, and the sensor is woken again at its
  // address before the next one (it may have lost power), once a call until
  // it answers; the first reading after that is a fresh measurement.
  // A count at the top of the standard range widens the range and measures
  // again; light beyond the wide range is said in a line of its own.
  double Read();
  // Powers the sensor down and closes the bus; harmless when closed.
  void Close();

 private:
  // Selects `address` and writes the wake sequence there; true when every
  // byte was acknowledged.
  bool Wake(std::uint8_t address);
  // Writes the wake sequence and the MTreg in force to the selected address,
  // stopping at the first byte that is not acknowledged; true when all were.
  // The chip keeps its MTreg through a wake-up unless it lost power (and a
  // restarted tool finds it as the last run left it), so it is always said.
  bool WriteWakeSequence();
  bool WriteMtreg();
  // One command byte and its pause; false when it was not acknowledged.
  bool Command(std::uint8_t command);
  // Two bytes from the sensor; false (and logged) when they did not come.
  bool ReadCount(std::uint16_t& count);
  // Switches the range; false (and logged) when the sensor did not take it.
  bool SetMtreg(std::uint8_t mtreg);
  // Logs a failed reading and leaves the sensor to be woken again.
  void Failed(std::string_view reason);

  int fd_;
  std::uint8_t address_ = 0;  // where the sensor answered in Open
  bool lost_ = false;         // the last reading failed
  std::uint8_t mtreg_ = kStandardMtreg;
  std::chrono::steady_clock::time_point lost_since_;
};

// Lux for a count measured with the given MTreg; exactly count / 1.2 at 69.
double ScaledLux(std::uint16_t count, std::uint8_t mtreg);

#endif  // LIGHT_TEST_SRC_ILLUMINANCE_ILLUMINANCE_H_
