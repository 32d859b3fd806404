// Windows: commands cannot be protected (a restricted token with deny
// entries would still leave the user's other processes open to a command,
// to inject into); the credential variable leaves the environment once read.
#include "platform/platform.h"
#include "platform/win32_common.h"

#include <stdlib.h>

namespace platform {

ProtectionSupport protection_support() { return ProtectionSupport::unsupported; }

ShieldResult prepare_shield(const std::vector<std::string>&, const std::optional<std::string>&) {
  ShieldResult result;
  result.failure = "not supported on this system";
  return result;
}

bool shield_holds(const Shield&) { return false; }

ProtectedSpawn spawn_protected_shell(boost::asio::any_io_executor, const std::string&,
                                     const std::string&, const Shield&) {
  ProtectedSpawn outcome;
  outcome.refused = ProtectionSupport::unsupported;
  return outcome;
}

// Windows has no such switch: any process of the user may open the agent's.
void make_undumpable() {}

// The process's environment block and the C library's copy of it.
void erase_env_value(const char* name) {
  const auto wide = win32::to_wide(name);
  if (!wide) return;
  ::SetEnvironmentVariableW(wide->c_str(), nullptr);
  ::_wputenv_s(wide->c_str(), L"");
  ::_putenv_s(name, "");
}

}  // namespace platform
