#include "activity.h"

#include <unicode/utf8.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "protocol.h"
#include "text.h"

namespace activity {
namespace {

using nlohmann::json;

// The fixed prefix with which the gateway issues the agent's device
// credentials. Lower case, because it is matched against lower-cased text.
constexpr std::string_view DEVICE_CREDENTIAL_PREFIX = "plovik_";

constexpr const char* EVENTS_VARIABLE = "PLOVIK_ACTIVITY_EVENTS";
constexpr const char* DETAILS_FILE_VARIABLE = "PLOVIK_ACTIVITY_DETAILS_FILE";
constexpr std::string_view EVENT_TAG = "@plovik.activity/v1 ";
constexpr std::uint64_t MAX_DETAILS_FILE_BYTES = 8;
// One byte more than allowed, so a file that grew after its size was read
// still shows as too long.
constexpr std::uint64_t DETAILS_READ_BYTES = 9;
constexpr std::size_t MAX_PREVIEW_SOURCE_BYTES = 4096;
constexpr std::size_t MAX_WORD_RUN = 31;
constexpr std::size_t MAX_PREVIEW_CHARACTERS = 240;
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";

constexpr std::array<std::string_view, 37> HIDING_WORDS = {
    "token", "password", "passwd", "secret", "credential", "authorization",
    "apikey", "api_key", "api-key", "bearer", "cookie", "private key",
    ".env", ".ssh", ".aws", ".gnupg", "keychain", DEVICE_CREDENTIAL_PREFIX,
    "://", "access_key", "connectionstring", "connection_string", "pwd=",
    "securestring", "base64", "encodedcommand", "client_id", "clientid",
    "net user", "cmdkey", ".pem", ".pfx", "-----begin", "set-item env:",
    "curl -u", "curl --user", "curl -h",
};

struct OperationName {
  std::string_view mode;
  std::string_view operation;
};

constexpr std::array<OperationName, 14> OPERATION_NAMES = {{
    {"list", "list"},
    {"read", "read"},
    {"stat", "stat"},
    {"search", "search"},
    {"write", "write"},
    {"edit", "edit"},
    {"mkdir", "mkdir"},
    {"move", "move"},
    {"delete", "delete"},
    {"exec", "exec"},
    {"process_start", "exec"},
    {"process_read", "process_read"},
    {"process_list", "process_list"},
    {"process_stop", "process_stop"},
}};

constexpr std::string_view UNKNOWN_OPERATION = "unknown";
constexpr std::string_view EXEC_OPERATION = "exec";

struct OutcomePhrase {
  std::string_view phrase;
  std::string_view outcome;
};

// Searched in order: a timeout wins over a denial mentioned in the same text.
constexpr std::array<OutcomePhrase, 10> OUTCOME_PHRASES = {{
    {"timed out", "timeout"},
    {"access denied", "denied"},
    {"disabled", "denied"},
    {"protected", "denied"},
    {"not allowed", "denied"},
    {"outside selected", "denied"},
    {"requires full access", "denied"},
    {"require full access", "denied"},
    {"restricted mode", "denied"},
    {"traversal denied", "denied"},
}};

std::atomic<std::uint64_t> NEXT_ID{1};
std::atomic<bool> EVENTS_ON_STANDARD_ERROR{false};

// What one output stream may hold while its reader is slow; beyond this,
// lines are dropped rather than waited for.
constexpr std::size_t MAX_QUEUED_BYTES = 1024 * 1024;

// The lines for one stream and the thread that writes them, one line per
// write call, in queue order. The writer may block for ever in a write when
// nobody reads the stream; nothing else ever waits for it without a limit.
//
// mutex_ guards lines_, queued_bytes_ and writing_.
class LineWriter {
 public:
  explicit LineWriter(platform::StandardStream stream) : stream_(stream) {}

  void push(std::string line) {
    {
      const std::lock_guard lock(mutex_);
      if (queued_bytes_ + line.size() > MAX_QUEUED_BYTES) return;
      queued_bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
    std::call_once(started_, [this] { std::thread([this] { run(); }).detach(); });
    changed_.notify_all();
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return lines_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      // A failed write loses that line only.
      platform::write_standard(stream_, line);
      lock.lock();
      writing_ = false;
      queued_bytes_ -= line.size();
      changed_.notify_all();
    }
  }

  const platform::StandardStream stream_;
  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
};

// Never destroyed: a writer thread may still be blocked in a write when the
// process exits.
LineWriter& output_writer() {
  static LineWriter& writer = *new LineWriter(platform::StandardStream::output);
  return writer;
}

LineWriter& error_writer() {
  static LineWriter& writer = *new LineWriter(platform::StandardStream::error);
  return writer;
}

// The loaded device credential, lower-cased; empty hides nothing. Written
// once at start-up but read from every thread that begins a request, so
// reads and writes both take the lock.
struct OwnCredential {
  std::mutex mutex;
  std::string lower;
};

OwnCredential& own_credential() {
  static OwnCredential credential;
  return credential;
}

bool events_on() { return platform::get_env(EVENTS_VARIABLE) == "1"; }

// The member `key` of `value` when `value` is an object holding it.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The string member `key` of `value`, or nothing.
std::optional<std::string_view> string_member(const json& value, const char* key) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

std::string operation_name(const json& request) {
  const auto mode = string_member(request, "mode");
  if (!mode) return std::string(UNKNOWN_OPERATION);
  for (const OperationName& row : OPERATION_NAMES) {
    if (row.mode == *mode) return std::string(row.operation);
  }
  return std::string(UNKNOWN_OPERATION);
}

// Every test must pass; the file is never followed through a link, and the
// read is bounded so a large or growing file costs nothing.
bool details_on() {
  const auto path = platform::get_env(DETAILS_FILE_VARIABLE);
  if (!path) return false;
  const platform::Metadata metadata = platform::metadata(*path, false);
  if (!metadata.ok() || metadata.kind != platform::FileKind::regular) return false;
  if (metadata.size > MAX_DETAILS_FILE_BYTES) return false;
  const platform::ReadResult read = platform::read_file(*path, DETAILS_READ_BYTES, false);
  if (!read.ok() || read.bytes.size() > MAX_DETAILS_FILE_BYTES) return false;
  if (!text::is_valid_utf8(read.bytes)) return false;
  return text::trim_unicode_whitespace(read.bytes) == "on";
}

bool contains_hiding_word(std::string_view lower) {
  for (std::string_view word : HIDING_WORDS) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The device credential holds any non-blank ASCII, so punctuation can split
// it into pieces that the run test below would not catch on its own.
bool contains_own_credential(std::string_view lower) {
  OwnCredential& credential = own_credential();
  const std::lock_guard lock(credential.mutex);
  if (credential.lower.empty()) return false;
  return lower.find(credential.lower) != std::string_view::npos;
}

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

// Bytes of multi-byte characters are never word characters, so a byte scan
// sees exactly the character runs.
bool has_long_word_run(std::string_view source) {
  std::size_t run = 0;
  for (char c : source) {
    run = is_word_character(c) ? run + 1 : 0;
    if (run > MAX_WORD_RUN) return true;
  }
  return false;
}

bool is_control_or_bidi(UChar32 c) {
  return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Invalid sequences decode as negative values and are neither.
bool has_control_or_bidi(std::string_view source) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
  const auto size = static_cast<std::int32_t>(source.size());
  std::int32_t i = 0;
  while (i < size) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    if (is_control_or_bidi(c)) return true;
  }
  return false;
}

// The first characters of the text; an invalid sequence counts as one
// character and becomes U+FFFD, as it would on the way out anyway.
std::string cut_preview(std::string_view source) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.data());
  const auto size = static_cast<std::int32_t>(source.size());
  std::int32_t i = 0;
  std::size_t characters = 0;
  while (i < size && characters < MAX_PREVIEW_CHARACTERS) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    ++characters;
  }
  std::string preview = text::to_valid_utf8(source.substr(0, static_cast<std::size_t>(i)));
  if (i < size) preview += ELLIPSIS;
  return preview;
}

void add_preview(json& event, const json& request, const std::string& operation) {
  const auto source =
      string_member(request, operation == EXEC_OPERATION ? "command" : "path");
  if (!source) return;
  const Preview preview = make_preview(*source);
  if (preview.hidden) {
    event["previewHidden"] = true;
    return;
  }
  event["preview"] = preview.text;
}

// Whole milliseconds, truncated. A steady clock never runs backwards; the
// guard only keeps a broken clock from wrapping the unsigned count.
std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (count < 0) return 0;
  return static_cast<std::uint64_t>(count);
}

// The integer at /data/exitCode when it fits a signed 64-bit number.
std::optional<std::int64_t> exit_code_of(const json& response) {
  const json* data = member(response, "data");
  const json* code = data == nullptr ? nullptr : member(*data, "exitCode");
  if (code == nullptr || !code->is_number_integer()) return std::nullopt;
  if (code->is_number_unsigned()) {
    const auto value = code->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  return code->get<std::int64_t>();
}

std::string_view exec_outcome(const json& data, std::optional<std::int64_t> exit_code) {
  const auto status = string_member(data, "status");
  if (status == "denied") return "denied";
  if (status == "cancelled") return "interrupted";
  if (status == "timed_out") return "timeout";
  if (!exit_code || *exit_code != 0) return "failed";
  const auto stderr_text = string_member(data, "stderr");
  if (stderr_text && !text::trim_unicode_whitespace(*stderr_text).empty()) return "stderr";
  return "completed";
}

std::string_view failure_outcome(const json& response) {
  const std::string lower = text::ascii_lower(string_member(response, "error").value_or(""));
  for (const OutcomePhrase& row : OUTCOME_PHRASES) {
    if (lower.find(row.phrase) != std::string::npos) return row.outcome;
  }
  return "failed";
}

json optional_integer(std::optional<std::int64_t> value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

RequestActivity::RequestActivity(std::string operation, std::uint64_t id)
    : operation_(std::move(operation)), id_(id), started_(std::chrono::steady_clock::now()) {}

bool RequestActivity::begin_reads_files() {
  return events_on() && platform::get_env(DETAILS_FILE_VARIABLE).has_value();
}

RequestActivity RequestActivity::begin(const json& request, Details details) {
  RequestActivity activity(operation_name(request),
                           NEXT_ID.fetch_add(1, std::memory_order_relaxed));
  if (!events_on()) return activity;
  json event = {{"id", activity.id_}, {"operation", activity.operation_}, {"status", "running"}};
  if (details == Details::read && details_on()) add_preview(event, request, activity.operation_);
  emit(std::move(event));
  return activity;
}

void RequestActivity::end(std::string_view outcome,
                          std::optional<std::int64_t> exit_code) const {
  if (!events_on()) return;
  emit({{"durationMs", whole_milliseconds(std::chrono::steady_clock::now() - started_)},
        {"exitCode", optional_integer(exit_code)},
        {"id", id_},
        {"operation", operation_},
        {"status", std::string(outcome)}});
}

void RequestActivity::finish(const json& response) const {
  // Working out the outcome costs more than the request's own reply.
  if (!events_on()) return;
  const std::optional<std::int64_t> exit_code = exit_code_of(response);
  const json* ok = member(response, "ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
    end(failure_outcome(response), exit_code);
    return;
  }
  if (operation_ != EXEC_OPERATION) {
    end("completed", exit_code);
    return;
  }
  const json* data = member(response, "data");
  end(exec_outcome(data == nullptr ? json(nullptr) : *data, exit_code), exit_code);
}

void transport(std::string_view channel, std::string_view state,
               std::optional<std::uint16_t> http_status) {
  emit({{"channel", std::string(channel)},
        {"httpStatus", http_status ? json(*http_status) : json(nullptr)},
        {"kind", "transport"},
        {"status", std::string(state)}});
}

void emit(json event) {
  if (!events_on() || !event.is_object()) return;
  event["pid"] = platform::process_id();
  std::string line = std::string(EVENT_TAG) + protocol::serialize(event);
  if (EVENTS_ON_STANDARD_ERROR.load(std::memory_order_relaxed)) return write_error_line(line);
  write_output_line(line);
}

void send_events_to_standard_error() { EVENTS_ON_STANDARD_ERROR.store(true); }

void write_output_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  output_writer().push(std::move(whole));
}

void write_error_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  error_writer().push(std::move(whole));
}

void flush_output(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  output_writer().flush(limit);
  error_writer().flush(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(),
               std::chrono::steady_clock::duration::zero())));
}

Preview make_preview(std::string_view source) {
  const Preview hidden{true, {}};
  if (source.size() > MAX_PREVIEW_SOURCE_BYTES) return hidden;
  const std::string lower = text::ascii_lower(source);
  if (contains_hiding_word(lower) || contains_own_credential(lower)) return hidden;
  if (has_long_word_run(source)) return hidden;
  if (has_control_or_bidi(source)) return hidden;
  return {false, cut_preview(source)};
}

void hide_in_previews(std::string credential) {
  OwnCredential& own = own_credential();
  std::string lower = text::ascii_lower(credential);
  const std::lock_guard lock(own.mutex);
  own.lower = std::move(lower);
}

}  // namespace activity
