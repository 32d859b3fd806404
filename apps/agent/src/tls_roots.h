// The publicly trusted root certificates built into the agent (PEM).
#ifndef PLOVIK_TLS_ROOTS_H_
#define PLOVIK_TLS_ROOTS_H_

#include <string_view>
#include <vector>

namespace tls_roots {

const std::vector<std::string_view>& builtin();

}  // namespace tls_roots

#endif  // PLOVIK_TLS_ROOTS_H_
