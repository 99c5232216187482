#include "api/guest_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/connection.h"

namespace ingress {
namespace {

PeerAddress address(unsigned char last) {
  PeerAddress a{};
  a[10] = a[11] = 0xff;  // IPv4-mapped: 10.0.0.last
  a[12] = 10;
  a[15] = last;
  return a;
}

const PeerAddress kPanel = address(1);
const PeerAddress kStranger = address(2);

// Connections as the guest list sees them, on one loop; their count never reaches zero.
class Connections {
 public:
  Connections() : loop_(stop_) { stop_.connections = 1'000'000; }
  ConnectionTrack& open() {
    return *tracks_.emplace_back(std::make_unique<ConnectionTrack>(loop_, guests_));
  }
  // A connection from `peer` shows the token.
  void showToken(const PeerAddress& peer) {
    ConnectionTrack& c = open();
    ASSERT_TRUE(c.enterAsGuest(peer, false).admitted);
    c.trusted();
  }
  const ConnectionTrack* at(std::size_t i) const { return tracks_[i].get(); }

 private:
  StopState stop_;
  LoopState loop_;
  NodeGuests guests_;  // before the tracks, which unlist themselves when they go
  std::vector<std::unique_ptr<ConnectionTrack>> tracks_;
};

// At the cap: strangers' guests make room before known addresses' guests (and a stranger
// never closes a known address's guest), silent ones before those that sent bytes, the one
// open longest first; a connection that showed the token never makes room.
TEST(GuestList, AtTheCapTheLeastLikelyPanelMakesRoom) {
  struct Guest {
    const char* name;
    bool known;
    bool talked;
  };
  struct Case {
    const char* name;
    std::vector<Guest> guests;  // in the order they came
    bool newcomerKnown;
    const char* makesRoom;  // nullptr: the newcomer is refused
  };
  const std::vector<Case> cases{
      {"silent before talking", {{"a", false, true}, {"b", false, false}}, false, "b"},
      {"oldest first", {{"a", false, false}, {"b", false, false}}, false, "a"},
      {"oldest of those that talked", {{"a", false, true}, {"b", false, true}}, false, "a"},
      {"strangers before known", {{"a", true, false}, {"b", false, true}}, true, "b"},
      {"known silent before known talking", {{"a", true, true}, {"b", true, false}}, true, "b"},
      {"known, oldest first", {{"a", true, true}, {"b", true, true}}, true, "a"},
      {"a stranger never closes a known guest", {{"a", true, false}}, false, nullptr},
      {"no guest", {}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connections connections;
    connections.showToken(kPanel);  // connection 0: trusted, never a guest again
    for (const Guest& g : c.guests) {
      ConnectionTrack& t = connections.open();
      const NodeGuests::Admission a = t.enterAsGuest(g.known ? kPanel : kStranger, false);
      ASSERT_TRUE(a.admitted);
      ASSERT_FALSE(a.evict.has_value());
      if (g.talked) t.sentFirstBytes();
    }
    ConnectionTrack& newcomer = connections.open();
    const NodeGuests::Admission a =
        newcomer.enterAsGuest(c.newcomerKnown ? kPanel : kStranger, true);
    if (c.makesRoom == nullptr) {
      EXPECT_FALSE(a.admitted);
      EXPECT_FALSE(a.evict.has_value());
      continue;
    }
    EXPECT_TRUE(a.admitted);
    ASSERT_TRUE(a.evict.has_value());
    std::string named;
    for (std::size_t i = 0; i < c.guests.size(); ++i) {
      if (a.evict->track == connections.at(i + 1)) named = c.guests[i].name;
    }
    EXPECT_EQ(named, c.makesRoom);
    EXPECT_EQ(a.evict->serial, a.evict->track->serial());
  }
}

// Known: the most recent addresses from which a connection showed the token, up to
// kKnownAddresses; a guest's rank is fixed when it comes.
TEST(GuestList, KnowsTheAddressesThatShowedTheTokenLast) {
  Connections connections;
  connections.showToken(kPanel);
  // Listed as known while the panel's address is.
  ConnectionTrack& panelGuest = connections.open();
  ASSERT_TRUE(panelGuest.enterAsGuest(kPanel, false).admitted);
  for (unsigned char i = 0; i < NodeGuests::kKnownAddresses; ++i) {
    connections.showToken(address(100 + i));
  }
  // The panel's address is forgotten: a newcomer from it is a stranger.
  EXPECT_FALSE(connections.open().enterAsGuest(kPanel, true).admitted);
  // The oldest remembered one is shown again and stays; the next oldest goes.
  connections.showToken(address(100));
  connections.showToken(address(200));
  EXPECT_TRUE(connections.open().enterAsGuest(address(100), false).admitted);
  ConnectionTrack& fromForgotten = connections.open();
  EXPECT_FALSE(fromForgotten.enterAsGuest(address(101), true).admitted);
  const NodeGuests::Admission a = connections.open().enterAsGuest(address(200), true);
  ASSERT_TRUE(a.evict.has_value());
  EXPECT_EQ(a.evict->track, &panelGuest);
}

// Loops list, talk, show the token and make room at once, each with its own connections, as the
// node API's loops do: each guest makes room at most once, and once every loop has unlisted
// what it still holds, no guest is left to make room.
TEST(GuestList, ConcurrentLoopsAdmitAndMakeRoom) {
  constexpr int kLoops = 4;
  constexpr int kPerLoop = 2'000;
  GuestList<int> guests;
  std::vector<std::vector<int>> evicted(kLoops);
  std::vector<std::thread> loops;
  loops.reserve(kLoops);
  for (int loop = 0; loop < kLoops; ++loop) {
    loops.emplace_back([&guests, &evicted, loop] {
      std::vector<std::unique_ptr<GuestEntry<int>>> entries;
      entries.reserve(kPerLoop);
      for (int i = 0; i < kPerLoop; ++i) {
        auto& entry = *entries.emplace_back(std::make_unique<GuestEntry<int>>(loop * kPerLoop + i));
        const auto admission =
            guests.admit(entry, address(static_cast<unsigned char>(1 + i % 8)), i % 3 == 0);
        if (admission.evict) evicted[loop].push_back(*admission.evict);
        if (i % 5 == 0) guests.sentFirstBytes(entry);
        if (i % 7 == 0) guests.trusted(entry);
        if (i % 11 == 0) guests.remove(*entries[i / 2]);
      }
      for (auto& entry : entries) guests.remove(*entry);
    });
  }
  for (std::thread& t : loops) t.join();

  std::set<int> once;
  for (const std::vector<int>& ids : evicted) {
    for (int id : ids) EXPECT_TRUE(once.insert(id).second) << "guest " << id << " made room twice";
  }
  EXPECT_FALSE(once.empty());
  GuestEntry<int> newcomer(-1);
  // From an address that showed the token: any guest left would make room for it.
  EXPECT_FALSE(guests.admit(newcomer, address(1), true).admitted);
}

}  // namespace
}  // namespace ingress
