#include "illuminance/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

const BusNode* Find(const std::vector<BusNode>& buses, int number) {
  for (const BusNode& bus : buses) {
    if (bus.number == number) return &bus;
  }
  return nullptr;
}

// `bus` and the buses its channel hangs from, the board's own bus first.
std::vector<int> PathOf(const std::vector<BusNode>& buses, int bus) {
  std::vector<int> path;
  for (const BusNode* node = Find(buses, bus); node != nullptr && path.size() <= buses.size();
       node = Find(buses, node->parent)) {
    path.insert(path.begin(), node->number);
  }
  return path;
}

// A multiplexer: the bus it sits on and its address.
using Mux = std::pair<int, unsigned>;

class Search {
 public:
  Search(const std::vector<BusNode>& buses, const Probe& probe) : buses_(buses), probe_(probe) {}

  // The buses of the tree under the board's bus `root`, root first, each
  // multiplexer's channels by its address and channel.
  std::vector<int> Tree(int root) const {
    std::vector<int> tree = {root};
    std::vector<const BusNode*> channels;
    for (const BusNode& bus : buses_) {
      if (bus.parent == root) channels.push_back(&bus);
    }
    std::sort(channels.begin(), channels.end(), [](const BusNode* a, const BusNode* b) {
      return std::make_pair(a->mux_address, a->channel) <
             std::make_pair(b->mux_address, b->channel);
    });
    for (const BusNode* channel : channels) {
      for (int bus : Tree(channel->number)) tree.push_back(bus);
    }
    return tree;
  }

  Answer Ask(int bus, unsigned address) {
    if (slow_.count(bus) != 0) return Answer::kNo;
    const Answer answer = probe_(bus, address);
    if (answer == Answer::kSlow) slow_.insert(bus);
    return answer;
  }

  // Whether a device at `address` answers on `bus` while every other
  // multiplexer on its path has an empty channel connected. One whose every
  // channel answered is left as it is: a device on the bus it sits on
  // answers on every channel, and reads alone cannot tell that from one on
  // each channel; it is taken as the one device above (never a reading
  // under eight names of one sensor's light).
  bool Clean(int bus, unsigned address, const std::map<int, Answer>& first) {
    const std::vector<int> path = PathOf(buses_, bus);
    const std::set<int> on_path(path.begin(), path.end());
    std::set<Mux> muxes_on_path;
    for (int b : path) {
      const BusNode* node = Find(buses_, b);
      if (node->parent >= 0) muxes_on_path.insert({node->parent, node->mux_address});
    }
    // Each other multiplexer on the path's buses, by its empty channels.
    std::map<Mux, std::vector<int>> empty;
    std::set<Mux> others;
    for (const BusNode& node : buses_) {
      if (node.parent < 0 || on_path.count(node.parent) == 0) continue;
      const Mux mux{node.parent, node.mux_address};
      if (muxes_on_path.count(mux) != 0) continue;
      others.insert(mux);
      const auto asked = first.find(node.number);
      if (asked != first.end() && asked->second == Answer::kNo) empty[mux].push_back(node.number);
    }
    for (const Mux& mux : others) {
      if (empty[mux].empty()) continue;
      Ask(empty[mux].front(), address);  // connects it; its answer is known
    }
    return Ask(bus, address) == Answer::kYes;
  }

  void Run(SearchResult* result) {
    std::vector<int> roots;
    for (const BusNode& bus : buses_) {
      if (bus.parent < 0) roots.push_back(bus.number);
    }
    for (int root : roots) {
      const std::vector<int> tree = Tree(root);
      std::map<int, std::vector<unsigned>> found;
      for (unsigned address : kSensorAddresses) {
        std::map<int, Answer> first;
        for (int bus : tree) first[bus] = Ask(bus, address);
        // What answers cleanly on a bus but not on the bus above it is on it.
        std::map<int, bool> clean;
        for (int bus : tree) {
          if (first[bus] != Answer::kYes) continue;
          clean[bus] = Clean(bus, address, first);
        }
        for (int bus : tree) {
          if (!clean[bus]) continue;
          const BusNode* node = Find(buses_, bus);
          if (node->parent >= 0) {
            const auto above = clean.find(node->parent);
            // Not asked cleanly above (it answered nothing there): on this bus.
            if (above != clean.end() && above->second) continue;
          }
          found[bus].push_back(address);
        }
      }
      for (int bus : tree) {
        for (unsigned address : found[bus]) {
          result->sensors.push_back({LocationName(buses_, bus, address), bus, address});
        }
      }
    }
    result->slow_buses.assign(slow_.begin(), slow_.end());
  }

 private:
  const std::vector<BusNode>& buses_;
  const Probe& probe_;
  std::set<int> slow_;
};

}  // namespace

SearchResult FindSensors(const std::vector<BusNode>& buses, const Probe& probe) {
  SearchResult result;
  Search(buses, probe).Run(&result);
  return result;
}

std::string BusLocation(const std::vector<BusNode>& buses, int bus) {
  std::string location;
  for (int b : PathOf(buses, bus)) {
    const BusNode* node = Find(buses, b);
    location += node->parent < 0 ? fmt::format("i2c{}", node->number)
                                 : fmt::format("-mux{:02x}.{}", node->mux_address, node->channel);
  }
  return location;
}

std::string LocationName(const std::vector<BusNode>& buses, int bus, unsigned address) {
  return fmt::format("{}-{:02x}", BusLocation(buses, bus), address);
}

SensorList ParseSensorList(const std::string& text) {
  SensorList list;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, location, device, address, rest;
    words >> kind >> location >> device >> address >> rest;
    if (!rest.empty()) continue;
    if (kind != "slow" && kind != "looked" && device.rfind("/dev/", 0) != 0) continue;
    if (kind == "bus" && address.empty()) list.buses.emplace_back(location, device);
    if ((kind == "slow" || kind == "looked") && device.empty() && location.rfind("/dev/", 0) == 0) {
      (kind == "slow" ? list.slow : list.looked).push_back(location);
    }
    unsigned number = 0;
    char tail = 0;
    if (kind == "sensor" && std::sscanf(address.c_str(), "0x%x%c", &number, &tail) == 1 &&
        (number == kSensorAddresses[0] || number == kSensorAddresses[1])) {
      list.sensors.push_back({location, device, number});
    }
  }
  return list;
}

namespace {

// The text of a symbolic link's target, "" when there is none.
std::string LinkTarget(const std::string& path) {
  char target[512] = {};
  const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace

std::vector<BusNode> ReadBuses(const std::string& root) {
  const std::string devices = root + "/class/i2c-dev/";
  std::vector<BusNode> buses;
  for (const std::string& name : Entries(devices)) {
    int number = 0;
    char rest = 0;
    if (std::sscanf(name.c_str(), "i2c-%d%c", &number, &rest) != 1 || number < 0) continue;
    BusNode bus;
    bus.number = number;
    // The adapter behind the class entry (the kernel's), or the entry itself.
    std::string adapter = devices + name + "/device/";
    if (LinkTarget(adapter + "mux_device").empty()) adapter = devices + name + "/";
    // The multiplexer's device is named "B-00AA": its bus and address.
    const std::string mux = LinkTarget(adapter + "mux_device");
    const std::string mux_name = mux.substr(mux.rfind('/') + 1);
    int parent = -1;
    unsigned address = 0;
    if (!mux.empty() && std::sscanf(mux_name.c_str(), "%d-%x", &parent, &address) == 2) {
      bus.parent = parent;
      bus.mux_address = address;
      const std::string mux_dir = adapter + "mux_device/";
      for (const std::string& entry : Entries(mux_dir)) {
        int channel = -1;
        if (std::sscanf(entry.c_str(), "channel-%d", &channel) != 1) continue;
        const std::string target = LinkTarget(mux_dir + entry);
        if (target.substr(target.rfind('/') + 1) == name) bus.channel = channel;
      }
    }
    buses.push_back(bus);
  }
  std::sort(buses.begin(), buses.end(),
            [](const BusNode& a, const BusNode& b) { return a.number < b.number; });
  return buses;
}

std::string FormatSensorList(const SensorList& list) {
  std::string text;
  for (const ListedSensor& sensor : list.sensors) {
    text += fmt::format("sensor {} {} 0x{:02x}\n", sensor.location, sensor.device, sensor.address);
  }
  for (const auto& [location, device] : list.buses)
    text += fmt::format("bus {} {}\n", location, device);
  for (const std::string& device : list.slow) text += fmt::format("slow {}\n", device);
  for (const std::string& device : list.looked) text += fmt::format("looked {}\n", device);
  return text;
}

namespace {

constexpr auto kSlow = std::chrono::seconds(2);
// An address the I2C standard keeps free: a bus whose data line floats low
// (no pull-ups) seems to answer there, and at every address.
constexpr unsigned kFreeAddress = 0x7F;

std::string Device(int bus) { return "/dev/i2c-" + std::to_string(bus); }

class Buses {
 public:
  ~Buses() {
    for (const auto& [bus, fd] : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  Answer Probe(int bus, unsigned address) {
    const auto started = std::chrono::steady_clock::now();
    // A device answers twice (a failing controller now and then answers
    // once), and the bus not at the free address.
    const bool yes = Read(bus, address) && Read(bus, address) && !Read(bus, kFreeAddress);
    if (std::chrono::steady_clock::now() - started >= kSlow) return Answer::kSlow;
    return yes ? Answer::kYes : Answer::kNo;
  }

 private:
  bool Read(int bus, unsigned address) {
    auto fd = fds_.find(bus);
    if (fd == fds_.end()) fd = fds_.emplace(bus, open(Device(bus).c_str(), O_RDWR)).first;
    std::uint8_t byte = 0;
    // I2C_SLAVE, not I2C_SLAVE_FORCE: an address a driver holds is refused.
    return fd->second >= 0 &&
           ioctl(fd->second, I2C_SLAVE, static_cast<unsigned long>(address)) == 0 &&
           read(fd->second, &byte, 1) == 1;
  }

  std::map<int, int> fds_;
};

// A Raspberry Pi's header bus (1) is the one its users wire.
bool IsRaspberryPi() {
  std::ifstream model("/proc/device-tree/model");
  std::string text;
  std::getline(model, text, '\0');
  return text.rfind("Raspberry Pi", 0) == 0;
}

}  // namespace

SensorList SearchBoard() {
  std::vector<BusNode> buses = ReadBuses("/sys");
  const auto header = std::find_if(buses.begin(), buses.end(), [](const BusNode& bus) {
    return bus.number == 1 && bus.parent < 0;
  });
  if (header != buses.end() && IsRaspberryPi()) std::rotate(buses.begin(), header, header + 1);
  Buses board;
  const SearchResult result =
      FindSensors(buses, [&](int bus, unsigned address) { return board.Probe(bus, address); });
  SensorList list;
  for (const FoundSensor& sensor : result.sensors) {
    list.sensors.push_back({sensor.location, Device(sensor.bus), sensor.address});
  }
  for (const BusNode& bus : buses)
    list.buses.emplace_back(BusLocation(buses, bus.number), Device(bus.number));
  for (int bus : result.slow_buses) list.slow.push_back(Device(bus));
  for (const BusNode& bus : buses) list.looked.push_back(Device(bus.number));
  return list;
}
