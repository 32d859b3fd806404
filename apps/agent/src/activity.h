// Activity events: one tagged JSON line on standard output (or standard
// error, see send_events_to_standard_error) per request begun,
// per request ended and per change of a channel's transport, when
// PLOVIK_ACTIVITY_EVENTS is "1". Called from many threads at once: ids come
// from one atomic counter and each line is written under one output lock.
// Nothing here fails in a way the caller sees.
#ifndef PLOVIK_ACTIVITY_H_
#define PLOVIK_ACTIVITY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace activity {

class RequestActivity {
 public:
  // Whether a begin event may read the details file for its preview. Only
  // a request that the agent cannot take on at all skips it, since the read
  // may block.
  enum class Details { read, skip };

  // Takes the next id (also with events off) and emits the begin event.
  static RequestActivity begin(const nlohmann::json& request, Details details = Details::read);

  // Whether begin() would read the details file now (events on and a
  // details file named): that read may block.
  static bool begin_reads_files();

  // Emits the end event with the outcome word and optional exit code.
  void end(std::string_view outcome, std::optional<std::int64_t> exit_code) const;

  // Works out the outcome of a reply envelope and calls end().
  void finish(const nlohmann::json& response) const;

  std::uint64_t id() const { return id_; }
  const std::string& operation() const { return operation_; }

 private:
  RequestActivity(std::string operation, std::uint64_t id);
  std::string operation_;
  std::uint64_t id_;
  std::chrono::steady_clock::time_point started_;
};

// Travels with a request; the launcher may take the record out of it.
using ActivitySlot = std::optional<RequestActivity>;

void transport(std::string_view channel, std::string_view state,
               std::optional<std::uint16_t> http_status);

// Adds "pid" and prints the line when events are on.
void emit(nlohmann::json event);

// From now on event lines go to standard error instead of standard output
// (which then belongs to another protocol). Call it before any thread that
// may emit starts.
void send_events_to_standard_error();

// Queue one line (a line feed is added) for standard output or standard
// error. Each stream has a bounded queue and a writer thread of its own, so a
// host application that stops reading never blocks the caller: when a queue
// is full the line is dropped. Lines that are written keep their order.
void write_output_line(std::string_view line);
void write_error_line(std::string_view line);

// Waits until both queues are written out, at most `limit`. The agent calls
// it before it exits; tests call it before they look at what was written.
void flush_output(std::chrono::milliseconds limit);

// A begin event's preview: shown text, or hidden.
struct Preview {
  bool hidden = false;
  std::string text;
};
Preview make_preview(std::string_view source);

// The agent's own device credential: a preview containing it (in any letter
// case) is always hidden. Set once at start-up, before any channel runs.
void hide_in_previews(std::string credential);

}  // namespace activity

#endif  // PLOVIK_ACTIVITY_H_
