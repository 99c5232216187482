/*
 * Asks the service manager for one property of a unit over its socket and turns the answer into a
 * UTC Timestamp. The connection must have its address before it starts, and the unit name must be
 * escaped into an object path before the property is read; the first failure ends the call.
 */
#include "core/unit_start.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace ingress {
namespace {

struct UnrefBus {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// sd-bus returns negative errno values, hence -rc; the manager's own message is preferred when
// there is one.
std::unexpected<Error> managerFailure(int rc, const sd_bus_error* error = nullptr) {
  std::string why = error != nullptr && sd_bus_error_is_set(error) != 0 && error->message != nullptr
                        ? error->message
                        : systemReason(-rc);
  return fail("service manager: " + why);
}

}  // namespace

Result<Timestamp> unitMainStartTime(std::string_view unit, std::string_view socket) {
  std::string name(unit);
  if (name.find('.') == std::string::npos) name += ".service";
  sd_bus* raw = nullptr;
  if (const int rc = sd_bus_new(&raw); rc < 0) return managerFailure(rc);
  const std::unique_ptr<sd_bus, UnrefBus> bus(raw);
  const std::string address = "unix:path=" + std::string(socket);
  if (const int rc = sd_bus_set_address(bus.get(), address.c_str()); rc < 0) {
    return managerFailure(rc);
  }
  if (const int rc = sd_bus_start(bus.get()); rc < 0) return managerFailure(rc);
  char* encoded = nullptr;
  // Escapes characters an object path cannot hold: web.service ends up as web_2eservice.
  if (const int rc = sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &encoded);
      rc < 0) {
    return managerFailure(rc);
  }
  const std::unique_ptr<char, decltype(&std::free)> path(encoded, std::free);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::uint64_t micros = 0;
  const int rc = sd_bus_get_property_trivial(bus.get(), "org.freedesktop.systemd1", path.get(),
                                             "org.freedesktop.systemd1.Service",
                                             "ExecMainStartTimestamp", &error, 't', &micros);
  if (rc < 0) {
    // The message is taken into the result before sd_bus_error_free releases it.
    auto failed = managerFailure(rc, &error);
    sd_bus_error_free(&error);
    return failed;
  }
  if (micros == 0) return fail(name + " has not been started");
  // 1500000 microseconds gives 1 second and 500000000 nanoseconds; offset keeps its default, UTC.
  return Timestamp{.seconds = static_cast<std::int64_t>(micros / 1'000'000),
                   .nanos = static_cast<std::int32_t>(micros % 1'000'000 * 1000)};
}

}  // namespace ingress
