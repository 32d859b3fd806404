// What only the Windows side has: the shell's place comes from the variable
// "SystemRoot", and without it no command can start.
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "activity.h"
#include "platform/platform.h"
#include "processes.h"
#include "test_support.h"

namespace {

namespace asio = boost::asio;

// The result is not default-constructible, as a coroutine's value must be.
asio::awaitable<std::optional<protocol::Result>> start_job(std::string id, asio::any_io_executor executor) {
  activity::ActivitySlot slot;
  co_return co_await processes::start(std::move(id), "echo never", "C:\\", false, slot, executor,
                                      executor);
}

TEST(ShellLocation, WithoutSystemRootEveryStartIsRefused) {
  EXPECT_TRUE(platform::shell_location_known());
  asio::thread_pool pool(1);
  for (const std::optional<std::string>& unset : {std::optional<std::string>{},
                                                  std::optional<std::string>{""}}) {
    test_support::ScopedEnv env;
    env.set("SystemRoot", unset);
    EXPECT_FALSE(platform::shell_location_known());
    const auto result = asio::co_spawn(pool, start_job("00000000-0000-0000-0000-0000000000aa",
                                                       pool.get_executor()),
                                       asio::use_future)
                            .get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->message(), "Windows system root unavailable");
  }
  EXPECT_TRUE(platform::shell_location_known());
}

}  // namespace
