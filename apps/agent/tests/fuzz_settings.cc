// Feeds arbitrary bytes to the settings reader. Besides never crashing or
// exhausting the stack, it checks one property the reader must keep for any
// input: text that was accepted stops being accepted once a non-whitespace
// character follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!policy::parse_settings(text)) return 0;
  if (policy::parse_settings(std::string(text) + "x")) std::abort();
  return 0;
}
