#include "illuminance/illuminance.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "log/log.h"

// This sensor's lines: its own log, or the application log.
#define SENSOR_LOG(severity, ...) \
  LOG_KIND_TO(log_, ::applog::Kind::kMessage, ::spdlog::level::severity, __VA_ARGS__)

Illuminance::Illuminance() : fd_(-1) {}

Illuminance::Illuminance(std::string device, std::uint8_t address, spdlog::logger* log)
    : device_(std::move(device)), only_address_(address), log_(log), fd_(-1) {}

bool Illuminance::Open() {
  fd_ = open(device_.c_str(), O_RDWR);
  if (fd_ < 0) {
    SENSOR_LOG(err, "Open {} error!", device_);
    return false;
  }
  SENSOR_LOG(info, "Open {} succeeded.", device_);

  std::uint8_t address = only_address_ != 0 ? only_address_ : kPrimaryAddress;
  bool awake = Wake(address);
  if (!awake && only_address_ == 0) {
    address = kSecondaryAddress;
    awake = Wake(address);
  }
  if (awake) {
    address_ = address;
    usleep(kOpenSettleUs);
    may_be_dark_ = false;
  } else if (only_address_ != 0) {
    // A device that refused the wake-up (one of several sensors' places)
    // may be another kind of chip: it is sent nothing more.
    close(fd_);
    fd_ = -1;
  } else {
    Close();
  }
  SENSOR_LOG(info, "Current I2C address: 0x{:02x}", address);
  return awake;
}

bool Illuminance::Wake(std::uint8_t address) {
  // Without a selected address the writes would go to whatever the
  // descriptor was bound to before (the general call on a fresh one), so a
  // refused selection counts as no answer at this address.
  if (ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) return false;
  return WriteWakeSequence();
}

bool Illuminance::Rewake(unsigned* waited_us) {
  // A sensor that was off the bus comes back powered down, holding 0: it is
  // woken as at start, and the wait makes the reading after it a real
  // measurement. The descriptor still has its address selected. On the dark
  // range it is started afresh, so that a chip that kept power and one that
  // lost it both measure from now on with the dark range's setting.
  unsigned settle = kSettleUs;
  bool woken;
  if (range_ == Range::kDark) {
    woken = Restart();
    settle = SettleUs(range_, range_);
  } else {
    woken = WriteWakeSequence();
    if (may_be_dark_) settle = kOpenSettleUs;
  }
  if (!woken) {
    Failed(std::string("wake-up not acknowledged: ") + std::strerror(errno));
    return false;
  }
  if (range_ != Range::kDark) may_be_dark_ = false;
  usleep(settle);
  *waited_us += settle;
  changed_ = false;
  return true;
}

bool Illuminance::WriteWakeSequence() {
  for (std::uint8_t command : kWakeSequence) {
    if (!Command(command)) return false;
  }
  return WriteMtreg();
}

bool Illuminance::Restart() {
  return Command(kPowerDown) && Command(kPowerOn) && Command(kReset) && WriteMtreg() &&
         Command(SettingOf(range_).mode);
}

bool Illuminance::WriteMtreg() {
  const std::uint8_t mtreg = SettingOf(range_).mtreg;
  return Command(kMtregHigh | (mtreg >> 5)) && Command(kMtregLow | (mtreg & 0x1F));
}

bool Illuminance::Command(std::uint8_t command) {
  if (write(fd_, &command, 1) != 1) return false;
  usleep(kWakeBytePauseUs);
  return true;
}

double Illuminance::Read() {
  if (fd_ < 0) return 0.0;
  unsigned waited_us = 0;
  if (lost_ && !Rewake(&waited_us)) return 0.0;
  AwaitCount();
  std::uint16_t count = 0;
  if (!ReadCount(count)) return 0.0;
  // A count that does not stand is measured again on the range it asks for,
  // in this call, while the waits stay within the budget. Light beyond the
  // dark range always is: the dark range is reached by a change or a
  // wake-up of 700 ms, and the standard range measures 200 ms after it.
  NextRange next = AfterCount(count, range_);
  while (next.now && waited_us + SettleUs(range_, next.range) <= kReadBudgetUs) {
    waited_us += SettleUs(range_, next.range);
    if (!ChangeRange(next.range)) return 0.0;
    AwaitCount();
    if (!ReadCount(count)) return 0.0;
    next = AfterCount(count, range_);
  }
  if (lost_) {
    lost_ = false;
    const std::chrono::duration<double> gone = std::chrono::steady_clock::now() - lost_since_;
    SENSOR_LOG(info, "Sensor at 0x{:02x} on {} is back after {:.1f} s.", address_, device_,
               gone.count());
  }
  const double lux = CountToLux(count, range_) * calibration_;
  // This reading stands; the next one is measured on the range it asks for.
  if (next.range != range_ && !ChangeRange(next.range)) return 0.0;
  if (count == kFullScale) {
    SENSOR_LOG(info, "Light beyond the measuring range: at least {:.2f} lx.", lux);
  }
  return lux;
}

bool Illuminance::ReadCount(std::uint16_t& count) {
  std::uint8_t data[2] = {};
  const ssize_t got = read(fd_, data, sizeof(data));
  if (got < 0) {
    Failed(std::strerror(errno));
    return false;
  }
  // A short read carries no whole count: it is as good as a failed one.
  if (got != static_cast<ssize_t>(sizeof(data))) {
    Failed(fmt::format("short read: {} of {} bytes", got, sizeof(data)));
    return false;
  }
  count = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  return true;
}

bool Illuminance::ChangeRange(Range range) {
  const Range from = range_;
  const bool restart = ChangeRestarts(from, range);
  // Set first: should the sensor miss a byte, its re-wake writes this range.
  range_ = range;
  if (range == Range::kDark) may_be_dark_ = true;
  if (!(restart ? Restart() : WriteMtreg())) {
    Failed(std::string("range change not acknowledged: ") + std::strerror(errno));
    return false;
  }
  // Powered down and started afresh, the chip no longer measures in the dark.
  if (restart && range != Range::kDark) may_be_dark_ = false;
  changed_ = true;
  ready_at_ = std::chrono::steady_clock::now() + std::chrono::microseconds(SettleUs(from, range));
  const double top = CountToLux(kFullScale, range) * calibration_;
  switch (range) {
    case Range::kDark:
      SENSOR_LOG(info, "Measuring range narrowed for the dark: up to {:.2f} lx.", top);
      break;
    case Range::kStandard:
      SENSOR_LOG(info, "Measuring range back to standard: up to {:.2f} lx.", top);
      break;
    case Range::kWide:
      SENSOR_LOG(info, "Measuring range widened for bright light: up to {:.2f} lx.", top);
      break;
  }
  return true;
}

void Illuminance::AwaitCount() {
  if (!changed_) return;
  changed_ = false;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      ready_at_ - std::chrono::steady_clock::now());
  if (left.count() > 0) usleep(static_cast<useconds_t>(left.count()));
}

void Illuminance::Failed(std::string_view reason) {
  if (!lost_) {
    lost_ = true;
    lost_since_ = std::chrono::steady_clock::now();
  }
  SENSOR_LOG(err, "Read {} at 0x{:02x} failed: {}", device_, address_, reason);
}

void Illuminance::Close() {
  if (fd_ < 0) return;
  const std::uint8_t command = kPowerDown;
  // The bus closes whether or not the sensor heard the power-down.
  [[maybe_unused]] const ssize_t written = write(fd_, &command, 1);
  close(fd_);
  fd_ = -1;
}
