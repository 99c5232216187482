// Test helper: an AddressLookup that answers from what the test sets, and counts the names it
// was asked to resolve.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/address_lookup.h"

namespace ingress::test {

class FakeAddressLookup final : public AddressLookup {
 public:
  // `name` resolves to `addresses` from now on; an empty list: it does not resolve.
  void point(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    records_[name] = std::move(addresses);
  }
  // This host's interface addresses from now on.
  void setInterfaces(std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    interfaces_ = std::move(addresses);
  }
  // Every name asked so far, in order.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  Result<std::vector<std::string>> resolve(std::string_view name) override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(name);
    auto it = records_.find(std::string(name));
    if (it == records_.end() || it->second.empty()) return fail("Name or service not known");
    return it->second;
  }
  Result<std::vector<std::string>> interfaceAddresses() override {
    std::lock_guard lock(mu_);
    return interfaces_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> records_;
  std::vector<std::string> interfaces_;
  std::vector<std::string> asked_;
};

}  // namespace ingress::test
