// Runs a command against the simulated light sensor on an emulated
// /dev/i2c-0, so the real tool can be run and watched without a board:
//
//   sensor_runner [--address 0x23|0x5c|none]
//                 [--count N | --wave | --lux L | --sun SECONDS | --night SECONDS]
//                 [--fail-reads-from N] [--unplug FROM:TO] [--transactions FILE]
//                 [--more BUS:ADDRESS:LUX[:PARENT:MUX:CHANNEL]]...
//                 -- COMMAND [ARG...]
//
// --more puts a further sensor at ADDRESS on /dev/i2c-BUS, measuring
// steady LUX; with PARENT:MUX:CHANNEL its bus is channel CHANNEL of a
// multiplexer at MUX on bus PARENT.
//
// --count gives the sensor a fixed count; the others give it light in lux
// that it measures as the chip does: --wave drifts between dim indoor and
// window light, --lux is steady light, --sun is a clear day from midnight to
// midnight squeezed into SECONDS, full sun around noon (beyond the widest
// range for a moment) and the light of a passing cloud, and --night is the
// dusk, from a low sun to deep twilight, squeezed into two thirds of
// SECONDS, and then a moonlit night with passing clouds.
//
// --unplug takes the sensor off the bus FROM seconds after the command
// started and puts it back, powered down as after a power cut, at TO (a
// loose wire).
// It exits with the command's status. With --transactions it writes every bus
// transaction, one a line ("<seconds since boot> <kind> <result>"), to FILE. Without umockdev's
// preload library it starts itself again under umockdev-wrapper.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulated_sensor.h"

namespace {

pid_t child = -1;

void Forward(int signal_number) {
  if (child > 0) kill(child, signal_number);
}

int Usage() {
  std::fprintf(stderr,
               "usage: sensor_runner [--address 0x23|0x5c|none]\n"
               "                     [--count N | --wave | --lux L | --sun SECONDS |\n"
               "                      --night SECONDS]\n"
               "                     [--fail-reads-from N] [--unplug FROM:TO]\n"
               "                     [--transactions FILE]\n"
               "                     [--more BUS:ADDRESS:LUX[:PARENT:MUX:CHANNEL]]...\n"
               "                     -- COMMAND [ARG...]\n");
  return 2;
}

// Light that drifts between dim indoor and bright window light, twice a
// minute, so the readings visibly move.
double Wave(double seconds) { return 400.0 + 350.0 * std::sin(seconds * 2.0 * M_PI / 30.0); }

// A clear summer day squeezed into `day` seconds: dark until 5 h, the sun up
// to about 130,000 lx at noon, a cloud from 15:00 to 15:30 that takes the
// light down to a third, dark again after 19 h.
double Sun(double seconds, double day) {
  const double hour = std::fmod(seconds / day * 24.0, 24.0);
  if (hour < 5.0 || hour > 19.0) return 0.0;
  const double height = std::sin((hour - 5.0) / 14.0 * M_PI);
  const double lux = 130000.0 * height * height;
  return hour >= 15.0 && hour < 15.5 ? lux / 3.0 : lux;
}

// The dusk in `dusk` seconds, then the night: the sun from 8 degrees over
// the horizon to 20 under it, with the daylight of a clear sky at each
// height (published measurements, as log10 of lux), and the light of a
// moon three quarters full, which clouds dim now and then.
double Night(double seconds, double dusk) {
  static constexpr double kTwilight[][2] = {{-18, -3.2}, {-12, -2.1}, {-6, 0.5},
                                            {0, 2.7},    {5, 3.7},    {10, 4.158}};
  const double sun = 8.0 - 28.0 * std::min(1.0, seconds / dusk);
  double log_lux = kTwilight[0][1];
  for (std::size_t i = 1; i < std::size(kTwilight); ++i) {
    if (sun > kTwilight[i - 1][0]) {
      const double* a = kTwilight[i - 1];
      const double* b = kTwilight[i];
      log_lux = a[1] + (b[1] - a[1]) * (std::min(sun, b[0]) - a[0]) / (b[0] - a[0]);
    }
  }
  const double moon = 0.2 * (0.75 + 0.25 * std::sin(seconds / 7.0));
  return std::pow(10.0, log_lux) + moon;
}

// Steady-clock times are seconds since boot on Linux, as /proc reports them.
void WriteTransactions(const SimulatedSensor& sensor, const char* path) {
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::perror(path);
    return;
  }
  for (const Transaction& t : sensor.Transactions()) {
    std::fprintf(out, "%.6f %s %ld\n",
                 std::chrono::duration<double>(t.time.time_since_epoch()).count(), KindName(t.kind),
                 t.result);
  }
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr) {
    std::vector<char*> args = {const_cast<char*>("umockdev-wrapper")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("sensor_runner: umockdev-wrapper");
    return 127;
  }

  std::set<unsigned> addresses = {0x23};
  long count = 300;
  bool wave = false;
  double lux = -1, sun_day = 0, night = 0;
  int fail_reads_from = 0;
  double unplug_from = -1, unplug_to = -1;
  const char* transactions = nullptr;
  struct More {
    int bus = 0;
    unsigned address = 0;
    double lux = 0;
    int parent = -1;
    unsigned mux = 0;
    int channel = -1;
  };
  std::vector<More> more;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc && option != "--wave") return Usage();
    if (option == "--address") {
      const std::string value = argv[++i];
      addresses.clear();
      if (value != "none") addresses.insert(std::strtoul(value.c_str(), nullptr, 0));
    } else if (option == "--count") {
      count = std::strtol(argv[++i], nullptr, 0);
    } else if (option == "--wave") {
      wave = true;
    } else if (option == "--lux") {
      lux = std::strtod(argv[++i], nullptr);
    } else if (option == "--sun") {
      sun_day = std::strtod(argv[++i], nullptr);
      if (sun_day <= 0) return Usage();
    } else if (option == "--night") {
      night = std::strtod(argv[++i], nullptr);
      if (night <= 0) return Usage();
    } else if (option == "--fail-reads-from") {
      fail_reads_from = std::atoi(argv[++i]);
    } else if (option == "--unplug") {
      char rest = 0;
      if (std::sscanf(argv[++i], "%lf:%lf%c", &unplug_from, &unplug_to, &rest) != 2 ||
          unplug_from < 0 || unplug_to < unplug_from) {
        return Usage();
      }
    } else if (option == "--transactions") {
      transactions = argv[++i];
    } else if (option == "--more") {
      More m;
      char rest = 0;
      const int got = std::sscanf(argv[++i], "%d:%x:%lf:%d:%x:%d%c", &m.bus, &m.address, &m.lux,
                                  &m.parent, &m.mux, &m.channel, &rest);
      if ((got != 3 && got != 6) || m.bus < 0 || m.lux < 0) return Usage();
      more.push_back(m);
    } else {
      return Usage();
    }
  }
  if (i + 1 >= argc || count < 0 || count > 0xFFFF) return Usage();

  SimulatedSensor sensor;
  sensor.SetAddresses(addresses);
  if (wave) {
    sensor.SetLight(Wave);
  } else if (lux >= 0) {
    sensor.SetLight([lux](double) { return lux; });
  } else if (sun_day > 0) {
    sensor.SetLight([sun_day](double seconds) { return Sun(seconds, sun_day); });
  } else if (night > 0) {
    sensor.SetLight([night](double seconds) { return Night(seconds, night * 2 / 3); });
  } else {
    sensor.SetCount(static_cast<std::uint16_t>(count));
  }
  if (fail_reads_from > 0) sensor.FailReadsFrom(fail_reads_from);
  std::vector<std::unique_ptr<SimulatedSensor>> others;
  std::set<int> muxed;
  for (const More& m : more) {
    others.push_back(std::make_unique<SimulatedSensor>(true, m.bus));
    others.back()->SetAddresses({m.address});
    const double steady = m.lux;
    others.back()->SetLight([steady](double) { return steady; });
    if (m.parent >= 0 && muxed.insert(m.bus).second)
      others.back()->SetMux(m.parent, m.mux, m.channel);
  }

  child = fork();
  if (child == 0) {
    // A runner started in the background ignores SIGINT; the command should not.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[i + 1], argv + i + 1);
    std::perror("sensor_runner: exec");
    _exit(127);
  }
  if (child < 0) return 1;
  signal(SIGINT, Forward);
  signal(SIGTERM, Forward);

  // The loose wire, on its own thread; it gives up when the command ends.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread wire;
  if (unplug_from >= 0) {
    wire = std::thread([&] {
      const auto start = std::chrono::steady_clock::now();
      using Seconds = std::chrono::duration<double>;
      std::unique_lock<std::mutex> lock(mutex);
      const auto at = [start](double s) {
        return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(s));
      };
      if (ended.wait_until(lock, at(unplug_from), [&] { return done; })) return;
      sensor.Unplug();
      if (ended.wait_until(lock, at(unplug_to), [&] { return done; })) return;
      sensor.Plug();
    });
  }

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (wire.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_all();
    wire.join();
  }
  if (transactions != nullptr) WriteTransactions(sensor, transactions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
