// One small JSON file per gateway channel that exists exactly while the
// gateway confirms the channel. Files are replaced whole through a temporary
// file beside them; no lock is taken (channels write different files).
#ifndef PLOVIK_CONNECTION_STATUS_H_
#define PLOVIK_CONNECTION_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

enum class Channel { account, mcp };

// "account" or "mcp": written into status files, events and printed lines.
std::string_view channel_name(Channel channel);

namespace connection_status {

// The override variable of the channel, else the default file under HOME
// (or USERPROFILE); nothing when there is no location.
std::optional<std::string> path(Channel channel);

// The temporary file's name for `status_path`: its extension replaced by (or
// the name extended with) "tmp-<pid>-<channel>".
std::string temporary_path(const std::string& status_path, Channel channel);

// Writes the channel's file. Gives the error message, or nothing on success
// (also when there is no location).
std::optional<std::string> connected(Channel channel);

// Deletes the channel's file if it can; never fails.
void disconnected(Channel channel);

}  // namespace connection_status

#endif  // PLOVIK_CONNECTION_STATUS_H_
