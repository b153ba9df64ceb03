// The access grants: which page, in which window, may call which IPC command.
//
// Every IPC call is checked here before the dispatcher sees it. The grant set is built
// once with the application context and never changes, so checks parse no pattern and
// only read.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"
#include "platform/url/url_pattern.hpp"

namespace mirvale::context {

// A glob pattern matched against a whole window or web-view label, case-sensitively:
// "*" matches any run of characters, "?" one character, "[abc]", "[a-z]" and "[!abc]"
// one character of (or not of) a set.
class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  struct Token {
    enum Kind { kLiteral, kAnyOne, kAnyRun, kSet } kind = kLiteral;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  };
  bool matches_token(const Token& token, char32_t c) const;

  std::string source_;
  std::vector<Token> tokens_;
};

// --- Permission manifests: the bookkeeping form of the grants ---

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// --- The resolved table that the check reads ---

struct LocalContext {};
struct RemoteContext {
  url::UrlPattern url;
};
using ExecutionContext = std::variant<LocalContext, RemoteContext>;

struct GrantEntry {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Scope values of one command, allowed and denied.
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantSet {
  std::map<std::string, Manifest> manifests;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied_commands;
  std::map<std::uint64_t, std::map<std::string, CommandScope>> command_scopes;
  std::map<std::string, CommandScope> global_scopes;
};

// The key of the application's own manifest.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The application's commands, in the manifest's (alphabetical) order.
inline constexpr std::string_view kAppCommands[] = {
    "boot_target", "check_server", "dl_reveal",    "dl_status",  "download",     "info",
    "notify",      "open_external", "open_path",   "open_window", "pick_folder", "print_html",
    "print_window", "set_badge",   "settings_get", "settings_set",
};

// Builds the grant set for a service at `origin` (scheme, host and port, as in
// "https://mirvale.example"): the program's own pages get the boot page's commands in the
// window "main"; pages on the origin's host and on its "www." host get the bridge's
// commands in any window. Fails when the origin has no host or a pattern does not compile.
std::expected<GrantSet, std::string> build_grant_set(std::string_view origin);

// The page that makes a call: one of the program's own pages (served under the mvapp or
// mvprint scheme), or a web page with its URL.
struct CallOrigin {
  bool local = false;
  std::optional<url::Url> remote;  // set for a web page
};

// The calling document as the web process describes it: its URL, the serialisation of its
// security origin as the engine holds it ("null" for an opaque origin: a sandboxed frame, a
// page served with a sandboxing Content-Security-Policy), and whether it is the top
// document of its web view.
struct CallingDocument {
  std::string_view url;
  std::string_view origin;
  bool top_level = false;
};

// Classifies the calling document. Only http(s) pages and the program's own schemes can
// hold a grant; about:blank, data:, blob: and URIs that do not parse get nothing. Neither
// does a document whose security origin is not the origin of its URL (every opaque origin),
// nor a page of the program's own schemes that is not the top document of its web view.
std::optional<CallOrigin> classify_origin(const CallingDocument& document);

// The entries that admit the call, or nothing when the call is refused.
std::optional<std::vector<const GrantEntry*>> resolve_access(const GrantSet& grants, std::string_view command,
                                                             const CallOrigin& origin, std::string_view window_label,
                                                             std::string_view webview_label);

// The text a refused call is answered with: "Command {} not allowed by ACL" with the
// command's name. A name longer than kMaxEchoedNameChars characters (no command's is) is
// cut there and marked with "…": a page's name of any size is not copied into the answer.
std::string not_allowed_message(std::string_view command);
inline constexpr std::size_t kMaxEchoedNameChars = 64;

// The check the shell makes for every IPC call: the command, the label of the calling
// window (whose web view carries the same label) and the calling document.
std::expected<void, std::string> check_command(const GrantSet& grants, std::string_view command,
                                               std::string_view window_label, const CallingDocument& document);

// The same check for a document already classified (none: not classifiable, every call
// refused), for callers that keep the classification of a document between its calls.
std::expected<void, std::string> check_command(const GrantSet& grants, std::string_view command,
                                               std::string_view window_label,
                                               const std::optional<CallOrigin>& origin);

// check_command for every call of the shell, keeping the classification of the last calling
// document: a page's calls come in runs from one document, whose URL is then parsed once
// rather than at every call. The verdicts for that document are kept too, by command and
// window, as the grants do not change while the program runs. A name that no grant lists is
// refused before anything is kept, and no text of the page's is copied for a verdict: a
// page that calls names of any size, as often as it likes, leaves nothing behind. Safe to
// use from several threads.
class CallChecker {
 public:
  explicit CallChecker(const GrantSet& grants) : grants_(grants) {}
  std::expected<void, std::string> check(std::string_view command, std::string_view window_label,
                                         const CallingDocument& document);

  // At most this many verdicts are kept for one document; more windows than that calling
  // from one document start the list afresh.
  static constexpr std::size_t kMaxVerdicts = 64;
  // A document whose URL or origin is longer than this is classified at each call instead
  // of being kept.
  static constexpr std::size_t kMaxKeptUrlBytes = 8 * 1024;

 private:
  struct Verdict {
    const std::string* command;  // the grant table's own key
    std::string window_label;    // the shell's label, never the page's text
    bool allowed;
  };

  const GrantSet& grants_;
  std::mutex mutex_;
  bool filled_ = false;
  std::string url_;
  std::string origin_;
  bool top_level_ = false;
  std::optional<CallOrigin> classified_;
  std::vector<Verdict> verdicts_;  // for classified_ only
};

}  // namespace mirvale::context
