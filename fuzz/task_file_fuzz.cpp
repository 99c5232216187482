// The task file's loader and saver: decoding never crashes, a text that is not well-formed JSON
// as a whole yields nothing (the loader reads it a record at a time, never as one value), and
// what the saver writes from whatever was decoded loads again in full and is saved again as
// the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "tasks/task_file.h"

using namespace ingress;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DecodedTaskFile decoded = decodeTaskFile(text);
  if (auto whole = json::parse(text); !whole) {
    if (!decoded.stopped || decoded.stopped->message() != whole.error().message() ||
        !decoded.tasks || !decoded.tasks->empty()) {
      std::fprintf(stderr, "not well-formed (%s), yet decoded\n", whole.error().message().c_str());
      std::abort();
    }
  }
  const std::string saved = encodeTaskFile(decoded.tasks);
  const DecodedTaskFile reloaded = decodeTaskFile(saved);
  if (reloaded.stopped) {
    std::fprintf(stderr, "saved file does not load: %s\n", reloaded.stopped->message().c_str());
    std::abort();
  }
  const std::string again = encodeTaskFile(reloaded.tasks);
  if (again != saved) {
    std::fprintf(stderr, "saved again differently:\n%s\n----\n%s\n", saved.c_str(), again.c_str());
    std::abort();
  }
  return 0;
}
