// JSON reading with field binding, and writing: never crashes, and what the writer writes
// reads back and is written again the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_read.h"
#include "core/json_write.h"

using namespace ingress;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(text)) {
    json::Fields f(*v);
    (void)f.string("app_id");
    (void)f.integer("local_port");
    (void)f.strings("domains");
    (void)f.boolean("include_www");
    (void)f.object("result");
    // The first write normalises (duplicates, invalid UTF-8, "-0"); after it, text is stable.
    for (json::Layout layout : {json::Layout::kCompact, json::Layout::kIndented}) {
      const std::string once = json::toText(*v, layout);
      auto reread = json::parse(once);
      if (!reread) std::abort();
      const std::string twice = json::toText(*reread, layout);
      auto again = json::parse(twice);
      if (!again || json::toText(*again, layout) != twice) std::abort();
    }
  }
  (void)json::parseFirst(text);
  return 0;
}
