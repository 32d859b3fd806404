// The request dispatcher: one gateway request in, one reply envelope out.
#ifndef PLOVIK_OPERATIONS_H_
#define PLOVIK_OPERATIONS_H_

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "activity.h"

namespace operations {

// Never fails: every outcome, every refusal included, is a reply envelope.
// May take the activity record out of `slot` when a started job is to end it.
boost::asio::awaitable<nlohmann::json> handle(const nlohmann::json& request,
                                              activity::ActivitySlot& slot);

}  // namespace operations

#endif  // PLOVIK_OPERATIONS_H_
