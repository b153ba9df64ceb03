// `check_server`: asks the service whether it answers at all before the boot page hands
// the main window over to it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace mirvale::http {
class Client;
}

namespace mirvale {

struct App;

// What the user reads when the service cannot be reached at all.
inline constexpr std::string_view kServerUnreachable = "Không kết nối được Mirvale. Kiểm tra Wi-Fi / mạng rồi thử lại.";

// The whole probe, from the start of the connection to the response head.
inline constexpr std::chrono::milliseconds kServerCheckLimit{std::chrono::seconds(12)};

// True when "{origin}/desktop/version.json" answers with a status below 500; otherwise
// the Vietnamese text that the boot page shows. The body is never read.
asio::awaitable<std::expected<bool, std::string>> check_server(const App& app);

// The same with its parts given; `limit` replaces the 12 seconds (tests use less). The
// client must outlive the check; the origin is copied into it.
asio::awaitable<std::expected<bool, std::string>> check_server(
    http::Client& client, std::string origin,
    std::chrono::milliseconds limit = kServerCheckLimit);

}  // namespace mirvale
