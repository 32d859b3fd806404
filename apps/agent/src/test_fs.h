// Demonstration requests: "list" and "read" confined to the "Plovik-Test"
// folder of HOME. Never writes anything.
#ifndef PLOVIK_TEST_FS_H_
#define PLOVIK_TEST_FS_H_

#include <nlohmann/json.hpp>

namespace test_fs {

// Always gives one complete reply envelope; never throws.
nlohmann::json handle(const nlohmann::json& request);

}  // namespace test_fs

#endif  // PLOVIK_TEST_FS_H_
