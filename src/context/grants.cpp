#include "context/grants.hpp"

#include <algorithm>

#include "platform/text/text.hpp"

namespace mirvale::context {

// --- Glob patterns ---

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  GlobPattern g;
  g.source_ = pattern;
  const std::u32string chars = text::to_chars(text::utf8_lossy(pattern));
  for (std::size_t i = 0; i < chars.size(); ++i) {
    Token t;
    switch (chars[i]) {
      case U'*':
        // A run of stars matches what one star matches.
        if (!g.tokens_.empty() && g.tokens_.back().kind == Token::kAnyRun) continue;
        t.kind = Token::kAnyRun;
        break;
      case U'?':
        t.kind = Token::kAnyOne;
        break;
      case U'[': {
        t.kind = Token::kSet;
        std::size_t j = i + 1;
        if (j < chars.size() && chars[j] == U'!') {
          t.negated = true;
          ++j;
        }
        // A "]" right after the opening (or the "!") is a member, not the end.
        const std::size_t first = j;
        while (j < chars.size() && (chars[j] != U']' || j == first)) {
          if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
            if (chars[j] > chars[j + 2])
              return std::unexpected("invalid window pattern \"" + std::string(pattern) + "\": reversed range");
            t.ranges.emplace_back(chars[j], chars[j + 2]);
            j += 3;
          } else {
            t.ranges.emplace_back(chars[j], chars[j]);
            ++j;
          }
        }
        if (j >= chars.size())
          return std::unexpected("invalid window pattern \"" + std::string(pattern) + "\": unclosed \"[\"");
        i = j;
        break;
      }
      default:
        t.literal = chars[i];
        break;
    }
    g.tokens_.push_back(std::move(t));
  }
  return g;
}

bool GlobPattern::matches_token(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::kLiteral:
      return token.literal == c;
    case Token::kAnyOne:
      return true;
    case Token::kSet: {
      const bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                                  [c](const auto& r) { return r.first <= c && c <= r.second; });
      return in != token.negated;
    }
    case Token::kAnyRun:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view label) const {
  const std::u32string chars = text::to_chars(text::utf8_lossy(label));
  // Every token but "*" takes exactly one character, so on a mismatch it is enough to let
  // the most recent "*" take one more character and retry from there.
  std::size_t t = 0, c = 0;
  std::optional<std::size_t> star_token;
  std::size_t star_char = 0;
  while (c < chars.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::kAnyRun) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens_.size() && matches_token(tokens_[t], chars[c])) {
      ++t;
      ++c;
    } else if (star_token) {
      t = *star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::kAnyRun) ++t;
  return t == tokens_.size();
}

// --- Building the grant set ---

namespace {

// The commands the boot page needs; it is the only local page with a window of its own.
constexpr std::string_view kLocalCommands[] = {"boot_target", "check_server", "info", "open_external"};
// Commands that only the boot page may call: they decide where the main window goes.
constexpr std::string_view kLocalOnlyCommands[] = {"boot_target", "check_server"};

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

std::string permission_suffix(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

Manifest app_manifest() {
  Manifest m;
  for (std::string_view command : kAppCommands) {
    Permission allow;
    allow.identifier = "allow-" + permission_suffix(command);
    allow.commands_allow.emplace_back(command);
    Permission deny;
    deny.identifier = "deny-" + permission_suffix(command);
    deny.commands_deny.emplace_back(command);
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  return m;
}

std::expected<std::vector<GlobPattern>, std::string> globs(std::initializer_list<std::string_view> patterns) {
  std::vector<GlobPattern> out;
  for (auto p : patterns) {
    auto g = GlobPattern::compile(p);
    if (!g) return std::unexpected(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

// The URL patterns of the service's pages: its host and its "www." host, with the
// origin's scheme and (non-default) port. An IP address has no "www." form: the URL parser
// rejects a host such as "www.127.0.0.1", so no page could ever match that pattern and it
// would not even compile; a service at an IP address (the local test service) gets the
// one pattern.
std::expected<std::vector<std::string>, std::string> remote_pattern_texts(std::string_view origin) {
  const auto url = url::parse(origin);
  if (!url) return std::unexpected("the service origin \"" + std::string(origin) + "\" is not a URL");
  if (!url->host() || url->host()->empty())
    return std::unexpected("the service origin \"" + std::string(origin) + "\" has no host");
  std::string authority_tail;
  if (url->port()) authority_tail = ":" + std::to_string(*url->port());
  const std::string scheme(url->scheme());
  const std::string host(*url->host());
  std::vector<std::string> texts{scheme + "://" + host + authority_tail + "/*"};
  const bool ip_address = url->host_kind() == url::HostKind::ipv4 || url->host_kind() == url::HostKind::ipv6;
  if (!ip_address) texts.push_back(scheme + "://www." + host + authority_tail + "/*");
  return texts;
}

}  // namespace

std::expected<GrantSet, std::string> build_grant_set(std::string_view origin) {
  GrantSet set;
  set.manifests.emplace(kAppManifestKey, app_manifest());

  const auto texts = remote_pattern_texts(origin);
  if (!texts) return std::unexpected(texts.error());
  std::vector<url::UrlPattern> remote_urls;
  for (const auto& text : *texts) {
    auto pattern = url::UrlPattern::compile(text);
    if (!pattern) return std::unexpected("invalid URL pattern \"" + text + "\": " + pattern.error());
    remote_urls.push_back(std::move(*pattern));
  }

  for (std::string_view command : kAppCommands) {
    std::vector<GrantEntry> entries;
    if (contains(kLocalCommands, command)) {
      auto windows = globs({"main"});
      if (!windows) return std::unexpected(windows.error());
      entries.push_back(GrantEntry{LocalContext{}, std::move(*windows), {}, std::nullopt});
    }
    if (!contains(kLocalOnlyCommands, command)) {
      for (const auto& pattern : remote_urls) {
        auto windows = globs({"*"});
        if (!windows) return std::unexpected(windows.error());
        entries.push_back(GrantEntry{RemoteContext{pattern}, std::move(*windows), {}, std::nullopt});
      }
    }
    set.allowed_commands.emplace(command, std::move(entries));
  }
  return set;
}

// --- The check ---

namespace {

// The origin the engine gives a document of the program's own schemes: the scheme, host and
// port of its URL. The URL standard calls these origins opaque, as it does every scheme it
// has no rule for; the engine does not.
std::string own_scheme_origin(const url::Url& url) {
  return url.scheme() + "://" + url.host_and_port();
}

}  // namespace

std::optional<CallOrigin> classify_origin(const CallingDocument& document) {
  auto url = url::parse(document.url);
  if (!url) return std::nullopt;
  const std::string_view scheme = url->scheme_view();
  // Everything under the program's own schemes is served by the program itself, and only
  // as the top document of its window: a frame of another page holds nothing.
  if (scheme == "mvapp" || scheme == "mvprint") {
    if (!document.top_level || document.origin != own_scheme_origin(*url)) return std::nullopt;
    return CallOrigin{true, std::nullopt};
  }
  if (scheme == "http" || scheme == "https") {
    // A sandboxed document keeps its URL but has an opaque origin of its own; the page's
    // address says nothing about what the document may do.
    if (document.origin != url->origin()) return std::nullopt;
    return CallOrigin{false, std::move(*url)};
  }
  return std::nullopt;
}

namespace {

bool admits(const ExecutionContext& context, const CallOrigin& origin) {
  if (std::holds_alternative<LocalContext>(context)) return origin.local;
  if (origin.local || !origin.remote) return false;
  return std::get<RemoteContext>(context).url.matches(*origin.remote);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [label](const auto& p) { return p.matches(label); });
}

}  // namespace

std::optional<std::vector<const GrantEntry*>> resolve_access(const GrantSet& grants, std::string_view command,
                                                             const CallOrigin& origin, std::string_view window_label,
                                                             std::string_view webview_label) {
  if (auto denied = grants.denied_commands.find(command); denied != grants.denied_commands.end()) {
    for (const auto& entry : denied->second)
      if (admits(entry.context, origin)) return std::nullopt;
  }
  const auto allowed = grants.allowed_commands.find(command);
  if (allowed == grants.allowed_commands.end()) return std::nullopt;

  std::vector<const GrantEntry*> kept;
  for (const auto& entry : allowed->second) {
    if (!admits(entry.context, origin)) continue;
    if (any_matches(entry.windows, window_label) || any_matches(entry.webviews, webview_label))
      kept.push_back(&entry);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string not_allowed_message(std::string_view command) {
  const std::string_view echoed = text::cut_chars(command, kMaxEchoedNameChars);
  std::string message = "Command ";
  message.append(echoed);
  if (echoed.size() < command.size()) message.append("…");
  message.append(" not allowed by ACL");
  return message;
}

std::expected<void, std::string> check_command(const GrantSet& grants, std::string_view command,
                                               std::string_view window_label,
                                               const std::optional<CallOrigin>& origin) {
  if (!origin || !resolve_access(grants, command, *origin, window_label, window_label))
    return std::unexpected(not_allowed_message(command));
  return {};
}

std::expected<void, std::string> check_command(const GrantSet& grants, std::string_view command,
                                               std::string_view window_label, const CallingDocument& document) {
  return check_command(grants, command, window_label, classify_origin(document));
}

std::expected<void, std::string> CallChecker::check(std::string_view command, std::string_view window_label,
                                                    const CallingDocument& document) {
  // Only a name in the allowed table can ever be allowed; any other is refused here, before
  // the document is looked at or anything is kept.
  const auto listed = grants_.allowed_commands.find(command);
  if (listed == grants_.allowed_commands.end()) return std::unexpected(not_allowed_message(command));
  const std::string* name = &listed->first;

  if (document.url.size() > kMaxKeptUrlBytes || document.origin.size() > kMaxKeptUrlBytes)
    return check_command(grants_, *name, window_label, classify_origin(document));

  std::lock_guard lock(mutex_);
  if (!filled_ || document.url != url_ || document.origin != origin_ || document.top_level != top_level_) {
    classified_ = classify_origin(document);
    url_.assign(document.url);
    origin_.assign(document.origin);
    top_level_ = document.top_level;
    filled_ = true;
    verdicts_.clear();
  }
  for (const Verdict& verdict : verdicts_) {
    if (verdict.command == name && verdict.window_label == window_label) {
      if (verdict.allowed) return {};
      return std::unexpected(not_allowed_message(*name));
    }
  }
  auto result = check_command(grants_, *name, window_label, classified_);
  if (verdicts_.size() >= kMaxVerdicts) verdicts_.clear();
  verdicts_.push_back(Verdict{name, std::string(window_label), result.has_value()});
  return result;
}

}  // namespace mirvale::context
