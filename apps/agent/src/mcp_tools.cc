#include "mcp_tools.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mcp_tools {
namespace {

using nlohmann::json;

json string_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

// What a tool takes: exactly the listed arguments.
json object_schema(json properties, json required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

// What a tool gives: at least the listed members. Open, so that a member an
// operation gains later does not make a client's check of the result fail.
json result_schema(json properties, json required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)}};
}

json annotations(std::string_view title, bool read_only, bool destructive, bool idempotent,
                 bool open_world) {
  return {{"title", title},
          {"readOnlyHint", read_only},
          {"destructiveHint", destructive},
          {"idempotentHint", idempotent},
          {"openWorldHint", open_world}};
}

constexpr std::string_view PATH_RULES =
    " Paths: \"~\" is the home folder, \"~/x\" and relative paths lie inside it, absolute "
    "paths stay; a \"..\" component is refused. Reach and rights come from the local access "
    "settings (see get_access_settings); the protected folders (Plovik's own settings, SSH, "
    "cloud and GPG keys) are refused in every mode.";
constexpr std::string_view NEEDS_FULL_ACCESS = " Needs Full Access in the local settings.";
constexpr std::string_view JOB_RULES =
    " The command runs in /bin/sh -c (Windows PowerShell on Windows) with no input, in cwd "
    "(default: the home folder), for at most 24 hours; at most 4 commands run at once. Each "
    "output stream keeps its last 256 KiB and is read in pages of up to 64 KiB. A job's "
    "processId is kept for 1 hour after it ends and is lost when this server stops, which "
    "also stops every job and everything it started.";

// anyOf rather than a list of types: some clients map a schema onto a
// dialect with a single type per value.
json nullable_integer() {
  json integer = {{"type", "integer"}};
  json none = {{"type", "null"}};
  return {{"anyOf", json::array({std::move(integer), std::move(none)})}};
}

json path_input() { return object_schema({{"path", string_property("The path.")}}, {"path"}); }

json snapshot_output() {
  const json count = {{"type", "integer"}};
  const json text = {{"type", "string"}};
  const json flag = {{"type", "boolean"}};
  return result_schema(
      {{"durationLimitSeconds", count},
       {"elapsedSeconds", count},
       {"exitCode", nullable_integer()},
       {"hasMore", flag},
       {"pid", count},
       {"processId", text},
       {"status",
        {{"type", "string"},
         {"enum", {"running", "completed", "failed", "cancelled", "timed_out", "denied"}}}},
       {"stderr", text},
       {"stderrCursor", text},
       {"stderrTruncated", flag},
       {"stdout", text},
       {"stdoutCursor", text},
       {"stdoutTruncated", flag}},
      {"durationLimitSeconds", "elapsedSeconds", "exitCode", "hasMore", "pid", "processId",
       "status", "stderr", "stderrCursor", "stderrTruncated", "stdout", "stdoutCursor",
       "stdoutTruncated"});
}

json summary_properties() {
  return {{"elapsedSeconds", {{"type", "integer"}}},
          {"exitCode", nullable_integer()},
          {"pid", {{"type", "integer"}}},
          {"processId", {{"type", "string"}}},
          {"status", {{"type", "string"}}}};
}

json summary_required() { return {"elapsedSeconds", "exitCode", "pid", "processId", "status"}; }

Tool make_tool(std::string_view name, std::string_view operation, std::string_view title,
               std::string description, json input, json output, json hints) {
  Tool tool{name, operation, false, json::object(), {}};
  for (const auto& [key, value] : input["properties"].items()) tool.arguments.push_back(key);
  tool.definition = {{"name", name},
                     {"title", title},
                     {"description", std::move(description)},
                     {"inputSchema", std::move(input)},
                     {"annotations", std::move(hints)}};
  if (!output.is_null()) tool.definition["outputSchema"] = std::move(output);
  return tool;
}

std::string text(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) joined += part;
  return joined;
}

std::vector<Tool> build_tools() {
  const json string = {{"type", "string"}};
  const json integer = {{"type", "integer"}};
  const json boolean = {{"type", "boolean"}};
  const json strings = {{"type", "array"}, {"items", string}};
  std::vector<Tool> tools;
  tools.push_back(make_tool(
      "get_file_info", "stat", "File information",
      text({"Whether a path is a file, a folder or a symbolic link (a final link is not "
            "followed) and its size in bytes.",
            PATH_RULES}),
      path_input(),
      result_schema({{"bytes", integer}, {"directory", boolean}, {"file", boolean},
                     {"path", string}, {"symlink", boolean}},
                    {"bytes", "directory", "file", "path", "symlink"}),
      annotations("File information", true, false, true, false)));
  tools.push_back(make_tool(
      "list_directory", "list", "List a folder",
      text({"The entries of one folder with their type (\"file\", \"directory\" or "
            "\"symlink\"; links are not followed) and size, sorted by name. At most 200 "
            "entries: the first 200 the file system gives (\"limit\").",
            PATH_RULES}),
      path_input(),
      result_schema(
          {{"entries",
            {{"type", "array"},
             {"items",
              result_schema({{"name", string},
                             {"size", integer},
                             {"type", {{"type", "string"},
                                       {"enum", {"file", "directory", "symlink"}}}}},
                            {"name", "size", "type"})}}},
           {"limit", integer},
           {"path", string}},
          {"entries", "limit", "path"}),
      annotations("List a folder", true, false, true, false)));
  Tool read = make_tool(
      "read_text_file", "read", "Read a text file",
      text({"The whole text of one UTF-8 text file, as it is. A file over 64 KiB, or one "
            "that is not valid UTF-8, is refused.",
            PATH_RULES}),
      path_input(), nullptr, annotations("Read a text file", true, false, true, false));
  read.text_only = true;
  tools.push_back(std::move(read));
  tools.push_back(make_tool(
      "search_file_names", "search", "Search file names",
      text({"Files and folders below path whose names contain query (case-insensitive, at "
            "most 128 bytes). Looks at most 4 folder levels deep and at the first 200 entries "
            "of each folder, stops at 100 matches, follows no link and skips the protected "
            "folders. Gives the matching paths.",
            PATH_RULES}),
      object_schema({{"path", string_property("The folder to search below.")},
                     {"query", string_property("Text the names must contain.")}},
                    {"path", "query"}),
      result_schema({{"matches", strings}, {"maxDepth", integer}, {"root", string}},
                    {"matches", "maxDepth", "root"}),
      annotations("Search file names", true, false, true, false)));
  tools.push_back(make_tool(
      "write_file", "write", "Write a file",
      text({"Creates or replaces a file with content (UTF-8 text of at most 64 KiB, without "
            "carriage returns or NUL characters), all or nothing: the text is written beside "
            "the file, flushed and renamed over it, and a replaced file keeps its "
            "permissions. The folder must exist.",
            NEEDS_FULL_ACCESS, PATH_RULES}),
      object_schema({{"path", string_property("The file to write.")},
                     {"content", string_property("The file's new text.")}},
                    {"path", "content"}),
      result_schema({{"bytesWritten", integer}, {"path", string}}, {"bytesWritten", "path"}),
      annotations("Write a file", false, true, true, false)));
  tools.push_back(make_tool(
      "edit_file", "edit", "Edit a file",
      text({"Replaces the one occurrence of old with new in a UTF-8 text file of at most 64 "
            "KiB, all or nothing as write_file does. Refused unless old occurs exactly once: "
            "give enough of the surrounding text to make it unique.",
            NEEDS_FULL_ACCESS, PATH_RULES}),
      object_schema({{"path", string_property("The file to edit.")},
                     {"old", string_property("The text to replace; it must occur once.")},
                     {"new", string_property("The text to put in its place.")}},
                    {"path", "old", "new"}),
      result_schema({{"path", string}, {"replacements", integer}}, {"path", "replacements"}),
      annotations("Edit a file", false, true, false, false)));
  tools.push_back(make_tool(
      "create_directory", "mkdir", "Create a folder",
      text({"Creates one folder; its parent must exist (no missing folders are made on the "
            "way).",
            NEEDS_FULL_ACCESS, PATH_RULES}),
      path_input(), result_schema({{"created", string}}, {"created"}),
      annotations("Create a folder", false, false, false, false)));
  tools.push_back(make_tool(
      "move_path", "move", "Move or rename",
      text({"Moves or renames a file or folder to destination. Never replaces anything: "
            "refused when the destination exists.",
            NEEDS_FULL_ACCESS, PATH_RULES}),
      object_schema({{"path", string_property("What to move.")},
                     {"destination", string_property("Its new path.")}},
                    {"path", "destination"}),
      result_schema({{"from", string}, {"to", string}}, {"from", "to"}),
      annotations("Move or rename", false, false, false, false)));
  tools.push_back(make_tool(
      "delete_path", "delete", "Delete",
      text({"Deletes one file, one link (never what it points to) or one empty folder; never "
            "recursively.",
            NEEDS_FULL_ACCESS, PATH_RULES}),
      path_input(), result_schema({{"deleted", string}, {"nonRecursive", boolean}},
                                  {"deleted", "nonRecursive"}),
      annotations("Delete", false, true, false, false)));
  const json command_input =
      object_schema({{"command", string_property("The shell command, at most 4096 bytes.")},
                     {"cwd", string_property("The folder to run it in; default: the home "
                                             "folder. Same path rules as the file tools.")}},
                    {"command"});
  tools.push_back(make_tool(
      "run_command", "exec", "Run a command",
      text({"Runs a shell command and waits up to 2 seconds for it. Gives its status "
            "(\"running\", \"completed\", \"failed\", \"cancelled\", \"timed_out\", "
            "\"denied\"), exit code and the first page of its standard output and standard "
            "error. While the status is \"running\" or hasMore is true, call "
            "read_command_output with processId, stdoutCursor and stderrCursor for the rest. "
            "Cancelling this call stops the command and everything it started.",
            JOB_RULES, NEEDS_FULL_ACCESS}),
      command_input, snapshot_output(), annotations("Run a command", false, true, false, true)));
  tools.push_back(make_tool(
      "start_command", "process_start", "Start a command",
      text({"Starts a shell command in the background without waiting and gives its "
            "processId and first snapshot (as run_command). Follow it with "
            "read_command_output, stop it with stop_command.",
            JOB_RULES, NEEDS_FULL_ACCESS}),
      command_input, snapshot_output(),
      annotations("Start a command", false, true, false, true)));
  tools.push_back(make_tool(
      "read_command_output", "process_read", "Read a command's output",
      text({"The status and output of a job started by run_command or start_command, from "
            "the given cursors on (decimal strings, default \"0\"): up to 64 KiB of each "
            "stream and the cursors to pass next time. Call again with them while hasMore is "
            "true or the status is \"running\". Only the last 256 KiB of each stream are "
            "kept: stdoutTruncated or stderrTruncated says that bytes before the cursor were "
            "dropped. A processId is kept for 1 hour after its job ends and is lost when this "
            "server stops.",
            NEEDS_FULL_ACCESS}),
      object_schema({{"process_id", string_property("The job's processId.")},
                     {"stdout_cursor", string_property("Where to go on in standard output "
                                                       "(stdoutCursor of the last result).")},
                     {"stderr_cursor", string_property("Where to go on in standard error "
                                                       "(stderrCursor of the last result).")}},
                    {"process_id"}),
      snapshot_output(), annotations("Read a command's output", true, false, true, false)));
  json summary = result_schema(summary_properties(), summary_required());
  tools.push_back(make_tool(
      "list_commands", "process_list", "List commands",
      text({"The jobs of this server, running and finished, with processId, status, exit code, "
            "process id and elapsed seconds. A finished job is kept for 1 hour (16 jobs at "
            "most); none outlive this server.",
            NEEDS_FULL_ACCESS}),
      object_schema(json::object(), json::array()),
      result_schema({{"processes", {{"type", "array"}, {"items", summary}}},
                     {"retentionSeconds", integer},
                     {"runningLimit", integer}},
                    {"processes", "retentionSeconds", "runningLimit"}),
      annotations("List commands", true, false, true, false)));
  json stopped = summary_properties();
  stopped["stopRequested"] = boolean;
  json stopped_required = summary_required();
  stopped_required.push_back("stopRequested");
  tools.push_back(make_tool(
      "stop_command", "process_stop", "Stop a command",
      text({"Stops a job and every process it started (its whole tree); for a finished job, "
            "kills what it left running. Gives the job's summary; stopRequested is true when "
            "it was still running.",
            NEEDS_FULL_ACCESS}),
      object_schema({{"process_id", string_property("The job's processId.")}}, {"process_id"}),
      result_schema(std::move(stopped), std::move(stopped_required)),
      annotations("Stop a command", false, true, true, false)));
  json settings_output = result_schema(
      {{"allowedPaths", strings},
       {"fileChangesAllowed", boolean},
       {"mode", {{"type", "string"}, {"enum", {"full", "restricted", "status_only"}}}},
       {"protectFoldersFromJobs", boolean},
       {"protectedFolders", strings},
       {"shellAllowed", boolean}},
      {"allowedPaths", "fileChangesAllowed", "mode", "protectFoldersFromJobs",
       "protectedFolders", "shellAllowed"});
  tools.push_back(make_tool(
      "get_access_settings", "", "Access settings",
      "What the user's local Plovik access settings allow right now: mode (\"full\": every "
      "tool; \"restricted\": reading inside allowedPaths only; \"status_only\": nothing), "
      "the allowed paths as written, the protected folders (refused in every mode), "
      "whether file changes and shell commands are allowed, and whether shell commands are "
      "kept out of the protected folders too (protectFoldersFromJobs). Read afresh at each call; only "
      "the user changes them, in the settings file.",
      object_schema(json::object(), json::array()), std::move(settings_output),
      annotations("Access settings", true, false, true, false)));
  return tools;
}

}  // namespace

// Never destroyed: the reader thread may still look at it while the process
// exits.
const std::vector<Tool>& tools() {
  static const std::vector<Tool>& TOOLS = *new std::vector<Tool>(build_tools());
  return TOOLS;
}

const Tool* find_tool(std::string_view name) {
  const auto& all = tools();
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const Tool& tool) { return tool.name == name; });
  return it == all.end() ? nullptr : &*it;
}

}  // namespace mcp_tools
