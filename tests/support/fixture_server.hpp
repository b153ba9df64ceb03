// Starts tests/fixtures/fixture_server.py (or a script built on it) on free loopback
// ports for the life of the object. The server stops when this object goes: its standard
// input closes, and SIGTERM follows if it lingers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace mirvale::testing {

class FixtureServer {
 public:
  // `script` defaults to the project's fixture server; `args` are passed on to it.
  explicit FixtureServer(std::vector<std::string> args = {},
                         std::string script = std::string(MIRVALE_SOURCE_DIR) + "/tests/fixtures/fixture_server.py") {
    int in[2];
    int out[2];
    // Close-on-exec, so that other children never hold the server's stdin open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("fixture server: pipe failed");
    // The system's Python when there is one: version-manager shims in PATH cost a second
    // of start-up each.
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv_s{python, script, "--stop-on-stdin-close", "--max-seconds", "900"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      close(stdin_);
      throw std::runtime_error("fixture server: cannot start python3");
    }
    std::string line = read_line(out[0]);
    close(out[0]);
    port_ = number_after(line, "\"port\":");
    alt_port_ = number_after(line, "\"alt_port\":");
    if (port_ <= 0 || alt_port_ <= 0) {
      stop();
      throw std::runtime_error("fixture server: no ports in \"" + line + "\"");
    }
  }

  ~FixtureServer() { stop(); }
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  int alt_port() const { return alt_port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string alt_origin() const { return "http://127.0.0.1:" + std::to_string(alt_port_); }
  // The URL of `path` (which starts with "/") on the first or the second port.
  std::string url(std::string_view path) const { return origin() + std::string(path); }
  std::string alt_url(std::string_view path) const { return alt_origin() + std::string(path); }

  // The whole answer (head and body) to a plain GET of `path`, for asking the server
  // what it saw; empty when it cannot be had.
  std::string get(std::string_view path) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    close(fd);
    return answer;
  }

  // Asks for `path` until its answer holds `needle`, for at most `limit`.
  bool wait_for_answer(std::string_view path, std::string_view needle, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (get(path).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  static std::string read_line(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    return line;
  }

  static int number_after(const std::string& s, std::string_view key) {
    auto pos = s.find(key);
    if (pos == std::string::npos) return -1;
    return std::atoi(s.c_str() + pos + key.size());
  }

  void stop() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (i == 30) kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = -1;
  int alt_port_ = -1;
};

// A loopback port that refuses every connection for the life of the object: a socket is
// bound to it but never listens, so the kernel answers each connect with a reset, and no
// other process can take the port meanwhile (as it could once a closed server let it go).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("refusing port: cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace mirvale::testing
