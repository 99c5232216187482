/*
 * Turns what getaddrinfo and getifaddrs report into canonical address text, and tells global
 * addresses from the rest. Both lookups walk a linked list owned by the C library, pass its socket
 * addresses through addressText and gather the text with addOnce, so the system's order is kept
 * and repeats drop out. The interface walk also filters with isGlobalAddress, which parses the
 * text back to bytes and compares leading bits through inPrefix. The lookup object has no fields,
 * so one shared instance serves all callers.
 */
#include "core/address_lookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace ingress {
namespace {

// The text of the address at `addr` (AF_INET or AF_INET6), or nullopt for another family.
std::optional<std::string> addressText(const sockaddr* addr) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = nullptr;
  if (addr->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  } else if (addr->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  } else {
    return std::nullopt;
  }
  if (inet_ntop(addr->sa_family, raw, text.data(), text.size()) == nullptr) return std::nullopt;
  return std::string(text.data());
}

// A linear search keeps the order of first appearance, which a set would lose.
void addOnce(std::vector<std::string>& list, std::string address) {
  if (std::find(list.begin(), list.end(), address) == list.end())
    list.push_back(std::move(address));
}

class SystemAddressLookup final : public AddressLookup {
 public:
  Result<std::vector<std::string>> resolve(std::string_view name) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(std::string(name).c_str(), nullptr, &hints, &found);
    if (rc != 0) {
      // errno holds the cause only for EAI_SYSTEM; the other codes have their text in
      // gai_strerror.
      return fail(rc == EAI_SYSTEM ? systemReason(errno) : std::string(gai_strerror(rc)));
    }
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (auto text = addressText(a->ai_addr)) addOnce(addresses, std::move(*text));
    }
    // The texts are copies, so the list can go before the emptiness test, and both returns below
    // leave nothing allocated.
    freeaddrinfo(found);
    if (addresses.empty()) return fail("no address");
    return addresses;
  }

  Result<std::vector<std::string>> interfaceAddresses() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail("getifaddrs: " + systemReason(errno));
    std::vector<std::string> addresses;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs lists an interface without an address with a null pointer, and addressText
      // reads the family unconditionally.
      if (i->ifa_addr == nullptr) continue;
      auto text = addressText(i->ifa_addr);
      if (text && isGlobalAddress(*text)) addOnce(addresses, std::move(*text));
    }
    freeifaddrs(list);
    return addresses;
  }
};

// Compares the first `bits` bits, byte by byte, masking the last one. For {100, 64} and 10 bits
// the second mask is 0xc0: 100.127.x.x matches (127 & 0xc0 is 64), 100.128.x.x does not (128).
// `prefix` must have enough bytes to cover `bits`, since the comparison ends with the list.
bool inPrefix(const std::uint8_t* bytes, std::initializer_list<std::uint8_t> prefix, int bits) {
  int i = 0;
  for (std::uint8_t p : prefix) {
    const int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((bytes[i] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

bool isGlobalIPv4(const std::uint8_t* b) {
  struct Range {
    std::initializer_list<std::uint8_t> prefix;
    int bits;
  };
  const Range notGlobal[] = {
      {{0}, 8},          // "this network", the unspecified address
      {{10}, 8},         // private
      {{100, 64}, 10},   // shared address space (carrier-grade NAT)
      {{127}, 8},        // loopback
      {{169, 254}, 16},  // link-local
      {{172, 16}, 12},   // private
      {{192, 168}, 16},  // private
      {{224}, 4},        // multicast
      {{240}, 4},        // reserved, broadcast
  };
  return std::none_of(std::begin(notGlobal), std::end(notGlobal),
                      [b](const Range& r) { return inPrefix(b, r.prefix, r.bits); });
}

}  // namespace

AddressLookup& systemAddressLookup() {
  static SystemAddressLookup lookup;
  return lookup;
}

std::optional<std::string> canonicalAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<std::uint8_t, 16> raw{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, s.c_str(), raw.data()) == 1 &&
        inet_ntop(family, raw.data(), out.data(), out.size()) != nullptr) {
      return std::string(out.data());
    }
  }
  return std::nullopt;
}

bool isGlobalAddress(std::string_view address) {
  const std::string s(address);
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return isGlobalIPv4(b.data());
  // Text that is neither form counts as not global, so callers need not check it first.
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return false;
  // Fifteen zero bytes and a last byte of 0 or 1 cover "::" and "::1" in one test.
  const bool unspecifiedOrLoopback =
      std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] <= 1;
  const bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
      b[10] == 0xff && b[11] == 0xff;
  return !unspecifiedOrLoopback && !mapped && !inPrefix(b.data(), {0xfe, 0x80}, 10) &&
         !inPrefix(b.data(), {0xfc}, 7) && !inPrefix(b.data(), {0xff}, 8);
}

}  // namespace ingress
