/*
 * Tests FindSensors against a simulated board that answers probes the way wired hardware would.
 * Board holds buses, multiplexer channels as child buses and the devices at each address. A
 * multiplexer keeps its last selected channel connected, so a device on that channel also answers
 * on the parent bus. Each case gives the location names expected, in order. The loop also checks
 * that LocationName rebuilds each sensor's name, that slow buses are reported, and that a slow bus
 * is asked at most once.
 */
#include "illuminance/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A board as the kernel and the wires make it: buses, multiplexers that keep
// the last channel used connected, devices at addresses.
class Board {
 public:
  // `connected` maps a (parent bus, multiplexer address) pair to the channel that multiplexer has
  // selected. Every probe of a bus in `slow` answers kSlow.
  Board(std::vector<BusNode> buses, std::map<int, std::set<unsigned>> devices,
        std::map<std::pair<int, unsigned>, int> connected = {}, std::set<int> slow = {})
      : buses_(std::move(buses)),
        devices_(std::move(devices)),
        connected_(std::move(connected)),
        slow_(std::move(slow)) {}

  const std::vector<BusNode>& buses() const { return buses_; }

  // Reaching a channel selects it on every multiplexer up the chain. The device is then looked for
  // from the top bus down through the connected channels. In kPi, probing bus 24 sets
  // connected_[{1, 0x70}] to 2 and ends with root 1, so Segment(1, address) looks at bus 1 and
  // then at bus 24.
  Answer Probe(int bus, unsigned address) {
    const BusNode* node = Node(bus);
    // A slow bus returns before any multiplexer state changes, so asking it selects no channel.
    if (slow_.count(bus) != 0) return Answer::kSlow;
    // Reaching a channel connects it, and every channel above it.
    int root = bus;
    for (const BusNode* n = node; n != nullptr; n = Node(n->parent)) {
      // A node whose parent is negative is treated as a top bus and records no selection. The walk
      // stops once Node finds no bus with the parent's number.
      if (n->parent >= 0) connected_[{n->parent, n->mux_address}] = n->channel;
      root = n->number;
    }
    return Segment(root, address) ? Answer::kYes : Answer::kNo;
  }

 private:
  // Linear search by bus number. It returns nullptr when no bus has that number, and that ends the
  // walk in Probe.
  const BusNode* Node(int bus) const {
    for (const BusNode& node : buses_) {
      if (node.number == bus) return &node;
    }
    return nullptr;
  }
  // Whether a device at `address` is on `bus` or on a channel connected to it.
  bool Segment(int bus, unsigned address) const {
    const auto here = devices_.find(bus);
    if (here != devices_.end() && here->second.count(address) != 0) return true;
    for (const BusNode& node : buses_) {
      if (node.parent != bus) continue;
      const auto mux = connected_.find({bus, node.mux_address});
      if (mux != connected_.end() && mux->second == node.channel && Segment(node.number, address)) {
        return true;
      }
    }
    return false;
  }

  std::vector<BusNode> buses_;
  std::map<int, std::set<unsigned>> devices_;
  // Probe changes this map, so the order in which FindSensors asks changes later answers. That is
  // why each case runs on its own copy of the board.
  std::map<std::pair<int, unsigned>, int> connected_;
  std::set<int> slow_;
};

// Bus 1 with a multiplexer at `mux` on it, its eight channels buses
// `first`..`first`+7.
std::vector<BusNode> WithMux(std::vector<BusNode> buses, int parent, unsigned mux, int first) {
  for (int channel = 0; channel < 8; ++channel) {
    buses.push_back({first + channel, parent, mux, channel});
  }
  return buses;
}

// Bus 1 with a multiplexer at 0x70 whose channels 0 to 7 are buses 22 to 29. So bus 24 is channel
// 2, written "mux70.2".
const std::vector<BusNode> kPi = WithMux({{1}}, 1, 0x70, 22);

struct Case {
  const char* board;
  Board setup;
  std::vector<std::string> found;
  // The buses expected in result.slow_buses, in that order.
  std::vector<int> slow = {};
};

TEST(SearchTest, FindsEverySensorOnceByWhereItIs) {
  const Case cases[] = {
      {"one sensor", Board({{1}}, {{1, {0x23}}}), {"i2c1-23"}},
      {"at 0x5c alone", Board({{0}, {1}}, {{1, {0x5C}}}), {"i2c1-5c"}},
      {"two on a bus", Board({{1}}, {{1, {0x23, 0x5C}}}), {"i2c1-23", "i2c1-5c"}},
      {"the buses' order: a Pi's header bus first",
       Board({{1}, {0}}, {{0, {0x23}}, {1, {0x5C}}}),
       {"i2c1-5c", "i2c0-23"}},
      {"on two channels and the parent; channel 5 left connected",
       Board(kPi, {{1, {0x5C}}, {24, {0x23}}, {27, {0x23}}}, {{{1, 0x70}, 5}}),
       {"i2c1-5c", "i2c1-mux70.2-23", "i2c1-mux70.5-23"}},
      {"the same board, channels numbered after a second multiplexer's",
       Board(WithMux(WithMux({{1}}, 1, 0x71, 22), 1, 0x70, 30),
             {{1, {0x5C}}, {32, {0x23}}, {35, {0x23}}}, {{{1, 0x70}, 2}}),
       {"i2c1-5c", "i2c1-mux70.2-23", "i2c1-mux70.5-23"}},
      {"a second multiplexer's channels show the first's connected one",
       Board(WithMux(kPi, 1, 0x71, 30), {{25, {0x23}}}, {{{1, 0x70}, 3}}),
       {"i2c1-mux70.3-23"}},
      {"seven channels of eight at one address: none of them on the parent",
       Board(kPi, {{22, {0x23}},
                   {23, {0x23}},
                   {24, {0x23}},
                   {25, {0x23}},
                   {26, {0x23}},
                   {27, {0x23}},
                   {29, {0x23}}}),
       {"i2c1-mux70.0-23", "i2c1-mux70.1-23", "i2c1-mux70.2-23", "i2c1-mux70.3-23",
        "i2c1-mux70.4-23", "i2c1-mux70.5-23", "i2c1-mux70.7-23"}},
      {"all eight, none connected yet (the parent answered nothing)",
       Board(kPi, {{22, {0x23}},
                   {23, {0x23}},
                   {24, {0x23}},
                   {25, {0x23}},
                   {26, {0x23}},
                   {27, {0x23}},
                   {28, {0x23}},
                   {29, {0x23}}}),
       {"i2c1-mux70.0-23", "i2c1-mux70.1-23", "i2c1-mux70.2-23", "i2c1-mux70.3-23",
        "i2c1-mux70.4-23", "i2c1-mux70.5-23", "i2c1-mux70.6-23", "i2c1-mux70.7-23"}},
      // Every channel and the parent answering is what one device on the
      // parent gives too.
      {"all eight, one left connected: read as the one above, never eight names of one light",
       Board(kPi,
             {{22, {0x23}},
              {23, {0x23}},
              {24, {0x23}},
              {25, {0x23}},
              {26, {0x23}},
              {27, {0x23}},
              {28, {0x23}},
              {29, {0x23}}},
             {{{1, 0x70}, 3}}),
       {"i2c1-23"}},
      {"on the parent: every channel shows it, it is the parent's",
       Board(kPi, {{1, {0x23}}}, {{{1, 0x70}, 0}}),
       {"i2c1-23"}},
      {"a multiplexer on a channel",
       Board(WithMux(kPi, 23, 0x71, 40), {{40, {0x23}}, {23, {0x5C}}}),
       {"i2c1-mux70.1-5c", "i2c1-mux70.1-mux71.0-23"}},
      {"a bus that takes seconds to fail is asked once",
       Board({{0}, {1}}, {{1, {0x23}}}, {}, {0}),
       {"i2c1-23"},
       {0}},
      {"nothing", Board(kPi, {}), {}},
  };
  for (const Case& c : cases) {
    Board board = c.setup;
    int asked_slow = 0;
    // Each probe of a bus listed as slow is counted before the board answers it.
    const SearchResult result = FindSensors(board.buses(), [&](int bus, unsigned address) {
      if (std::count(c.slow.begin(), c.slow.end(), bus) != 0) ++asked_slow;
      return board.Probe(bus, address);
    });
    std::vector<std::string> found;
    for (const FoundSensor& sensor : result.sensors) {
      found.push_back(sensor.location);
      EXPECT_EQ(sensor.location, LocationName(board.buses(), sensor.bus, sensor.address))
          << c.board;
    }
    EXPECT_EQ(found, c.found) << c.board;
    EXPECT_EQ(result.slow_buses, c.slow) << c.board;
    // The count covers all listed slow buses together, so with one slow bus it must have been
    // probed no more than once.
    EXPECT_LE(asked_slow, 1) << c.board;
  }
}

}  // namespace
