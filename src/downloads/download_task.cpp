#include "downloads/download_task.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>
#include <system_error>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/navigation.hpp"
#include "downloads/disposition.hpp"
#include "downloads/download_table.hpp"
#include "downloads/file_names.hpp"
#include "downloads/notify.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "platform/json/member_scan.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace mirvale {

namespace fs = std::filesystem;

namespace {

// Messages longer than this (in characters) are cut before they reach the record.
constexpr std::size_t kMaxMessageChars = 200;
constexpr std::string_view kJsonMediaType = "application/json";
constexpr std::string_view kJsonFileName = "du-lieu.json";
// The most of an error status's body, or of the service's JSON, that is read to judge it.
constexpr std::size_t kJudgedBodyLimit = 64 * 1024;
// Deeper nesting than this in a saved answer of the service is not looked into for an error.
constexpr std::size_t kMaxJudgedDepth = 1 << 16;
// How often a running download's record shows how far it has come.
constexpr std::chrono::milliseconds kProgressInterval{100};

using Outcome = std::expected<void, std::string>;

std::string system_error_text(int error) {
  return io_error_text(std::error_code(error, std::system_category()));
}

// Runs a file operation on the blocking pool, so a slow disk holds only this task. Without
// a runtime the operation cannot run at all, which reads as the pool failing.
//
// Every job in this file is a named variable moved into the call: g++ 12 destroys a
// lambda (or any braced temporary) that is built inside a co_await expression twice.
template <class F>
auto on_blocking_pool(F job) -> asio::awaitable<runtime::blocking_result_t<std::invoke_result_t<F&>>> {
  using Result = runtime::blocking_result_t<std::invoke_result_t<F&>>;
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) co_return Result(std::unexpect, runtime::kBackgroundTaskFailed);
  co_return co_await runtime::run_blocking(rt->blocking(), std::move(job));
}

// Writes all of `data`, going on after partial writes and signals. A write that takes
// nothing would loop for ever, so it fails.
Outcome write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("write zero"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closing is where a file system may report a write it had accepted but could not carry
// out; the program writes without a buffer of its own, so this is its flush.
Outcome close_file(UniqueFd& file) {
  if (std::error_code ec = file.close()) return std::unexpected(io_error_text(ec));
  return {};
}

asio::awaitable<void> remove_quietly(fs::path path) {
  auto job = [path = std::move(path)] {
    std::error_code ignored;
    fs::remove(path, ignored);
  };
  co_await on_blocking_pool(std::move(job));
}

asio::awaitable<void> discard_part(UniqueFd& file, fs::path part) {
  auto job = [&file] { (void)file.close(); };
  co_await on_blocking_pool(std::move(job));
  co_await remove_quietly(std::move(part));
}

// The Part's text for a folder that takes no file, with the system's error: also what
// running out of descriptors is, wherever it strikes, since neither the network nor
// the disk is at fault.
std::string folder_failure_message(std::string_view system_text) {
  return "Không ghi được vào thư mục tải về: " + std::string(system_text);
}

std::string display_name_of(const fs::path& path, std::string_view fallback) {
  fs::path last = path.filename();
  return last.empty() ? std::string(fallback) : path_text(last);
}

void show_chosen_name(App& app, const std::string& id, const std::string& display,
                      const fs::path& final_path, std::uint64_t total) {
  dl_update(app.download_table, id, [&](DownloadRecord& r) {
    r.name = display;
    r.path = path_text(final_path);
    r.total = total;
  });
}

// The part file and final path chosen for `name` in `folder`, with the part file created
// exclusively, and the name shown in the record (with `total`) from then on. When no
// file can be created the record shows `name` in `folder`, and the error is the system's
// text.
struct Named {
  fs::path final_path;
  fs::path part;
  UniqueFd file;
  std::string display;
};

// Why no part file could be made: the system's text, and whether the process had run out
// of descriptors (the folder's failure on every road, see folder_failure_message).
struct ReserveFailure {
  std::string text;
  bool no_descriptor = false;
};

asio::awaitable<std::expected<Named, ReserveFailure>> reserve_named(App& app, const std::string& id,
                                                                    const fs::path& folder, const std::string& name,
                                                                    std::uint64_t total) {
  auto job = [folder, name]() -> std::expected<ReservedPath, ReserveFailure> {
    auto reserved = reserve_unique_path(folder, name);
    if (!reserved) {
      const std::error_code& ec = reserved.error();
      return std::unexpected(ReserveFailure{io_error_text(ec), ec == std::errc::too_many_files_open ||
                                                                   ec == std::errc::too_many_files_open_in_system});
    }
    return std::move(*reserved);
  };
  auto ran = co_await on_blocking_pool(std::move(job));
  std::expected<ReservedPath, ReserveFailure> reserved =
      ran ? std::move(*ran) : std::unexpected(ReserveFailure{std::move(ran.error()), false});
  if (!reserved) {
    show_chosen_name(app, id, name, folder / name, total);
    co_return std::unexpected(std::move(reserved.error()));
  }
  std::string display = display_name_of(reserved->final_path, name);
  show_chosen_name(app, id, display, reserved->final_path, total);
  co_return Named{std::move(reserved->final_path), std::move(reserved->part), std::move(reserved->file),
                  std::move(display)};
}

// The failure to make the part file on the roads whose Part text is the write failure's.
void fail_reserve_as_write(DownloadTable& table, const std::string& id, const ReserveFailure& failure) {
  if (failure.no_descriptor)
    dl_fail(table, id, folder_failure_message(failure.text));
  else
    dl_fail_write(table, id, failure.text);
}

std::string cut_message(std::string_view message) {
  return std::string(text::cut_chars(message, kMaxMessageChars));
}

// The service's own "error" text when `body` is a JSON object carrying one as a string.
std::optional<std::string> service_error(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto member = value->find("error");
  if (member == value->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The service's own "error" text in an answer too large to have been judged in memory, read
// back from the file it was saved to piece by piece; a file that cannot be read carries none.
std::optional<std::string> saved_service_error(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  json::TopLevelStringMember scan("error", kMaxMessageChars, kMaxJudgedDepth);
  std::string piece(kJudgedBodyLimit, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n == 0) return scan.finish();
    if (n > 0) scan.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    else if (errno != EINTR) return std::nullopt;
  }
}

// The Content-Type in lower case when it is plain visible ASCII; anything else cannot be
// a media type the task recognises.
std::string content_type_of(const http::Response& response) {
  std::optional<std::string> value = response.header("Content-Type");
  if (!value) return {};
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
  return text::ascii_lower(*value);
}

std::string send_failure_message(const http::Error& error) {
  if (error.local_error) return folder_failure_message(io_error_text(*error.local_error));
  if (error.timed_out) return "Máy chủ phản hồi quá lâu.";
  if (error.connect_failed) return "Không kết nối được máy chủ. Kiểm tra mạng rồi thử lại.";
  return "Không tải được: " + error.message;
}

// The text of a body that is judged whole (an error status's, the service's JSON) when it
// came whole: a failed read, a body cut short of its length or one that went on past
// the limit counts as empty, since a cut body is not the object it began.
std::string whole_text(const http::Response& response, const std::expected<http::BodyStart, http::Error>& start) {
  if (!start || !start->complete) return {};
  if (auto announced = response.content_length(); announced && start->bytes.size() < *announced) return {};
  return http::decode_body(start->bytes, response.header("Content-Type").value_or(""));
}

// Renames `part` to `final_path` without ever replacing what is there: a name taken since
// the check (by the user or another download) moves the file on to the next free number.
// Answers the path the file now has.
std::expected<fs::path, std::string> rename_into_place(const fs::path& part, fs::path final_path) {
  // Bounded: each round loses only to someone creating exactly the name just chosen.
  constexpr int kAttempts = 16;
  for (int attempt = 0;; ++attempt) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0)
      return final_path;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without the no-replace flag: the existence check just made is all
      // the protection there is.
      if (::rename(part.c_str(), final_path.c_str()) == 0) return final_path;
      return std::unexpected(system_error_text(errno));
    }
    if (error != EEXIST || attempt + 1 == kAttempts) return std::unexpected(system_error_text(error));
    final_path = unique_path(final_path.parent_path(), path_text(final_path.filename()));
  }
}

// The end of a body streamed into its part file: one that came short of its announced
// `total` is removed and reported, a whole one (`count` bytes in the file) moves to its name.
asio::awaitable<void> finish_whole(shell::Shell& shell, std::shared_ptr<App> app, const std::string& id,
                                   const fs::path& part, const fs::path& final_path, const std::string& display,
                                   std::uint64_t total, std::uint64_t received, std::uint64_t count) {
  if (total != 0 && received < total) {
    co_await remove_quietly(part);
    dl_fail(app->download_table, id, "Tệp tải về bị thiếu, hãy thử lại.");
    co_return;
  }
  co_await finish_download(shell, std::move(app), id, part, final_path, display, count);
}

// The file road: the body goes chunk by chunk into the exclusively created part file.
asio::awaitable<void> save_file_body(shell::Shell& shell, std::shared_ptr<App> app,
                                     const std::string& id, const url::Url& url,
                                     const fs::path& folder, const std::string& name,
                                     http::Response& response) {
  DownloadTable& table = app->download_table;
  const std::uint64_t total = response.content_length().value_or(0);

  std::optional<std::string> header_name;
  if (auto disposition = response.header("Content-Disposition"))
    header_name = disposition_file_name(text::utf8_lossy(*disposition));
  std::optional<std::string> url_name = name_from_url(url);
  std::string chosen = choose_download_name(
      name, header_name ? std::optional<std::string_view>(*header_name) : std::nullopt,
      url_name ? std::optional<std::string_view>(*url_name) : std::nullopt);

  auto named = co_await reserve_named(*app, id, folder, chosen, total);
  if (!named) {
    dl_fail(table, id, folder_failure_message(named.error().text));
    co_return;
  }
  const fs::path final_path = named->final_path;
  const fs::path part = named->part;
  UniqueFd file = std::move(named->file);
  const std::string display = named->display;

  // The client writes the body into the part file as it arrives and closes it at the
  // end, so that a running download holds no descriptor but its socket and this file;
  // this task only shows the progress now and then, and takes over at the end.
  response.write_to(file.release(), kProgressInterval);
  std::optional<http::FileBodyEnd> end;
  while (!end) {
    end = co_await response.wait_written();
    const std::uint64_t so_far = end ? end->bytes : response.written();
    dl_update(table, id, [&](DownloadRecord& r) { r.done = so_far; });
  }
  if (end->write_error || end->wrote_zero) {
    co_await remove_quietly(part);
    dl_fail(table, id, "Không ghi được tệp (ổ đĩa đầy?): " +
                           (end->write_error ? io_error_text(*end->write_error) : std::string("write zero")));
    co_return;
  }
  if (end->receive_error) {
    co_await remove_quietly(part);
    dl_fail(table, id, "Mất kết nối khi đang tải: " + end->receive_error->message);
    co_return;
  }
  if (end->close_error) {
    co_await remove_quietly(part);
    dl_fail_write(table, id, *end->close_error);
    co_return;
  }
  const std::uint64_t received = end->bytes;
  co_await finish_whole(shell, std::move(app), id, part, final_path, display, total, received, received);
}

// The service's JSON that is too large to be judged in memory: saved as the saved-JSON road
// saves a body (named after the page's name or "du-lieu.json", decoded to UTF-8, the part
// file kept when a write fails), but piece by piece as it arrives, and then judged from the
// file: an answer carrying the service's error ends as a small one does, with no file and
// the record as it was before the body came.
asio::awaitable<void> save_large_json_body(shell::Shell& shell, std::shared_ptr<App> app,
                                           const std::string& id, const fs::path& folder,
                                           const std::string& name, http::Response& response,
                                           std::string first) {
  DownloadTable& table = app->download_table;
  const std::string chosen = choose_download_name(name, kJsonFileName, std::nullopt);
  const std::uint64_t total = response.content_length().value_or(0);
  const std::optional<DownloadRecord> provisional = dl_get(table, id);
  auto named = co_await reserve_named(*app, id, folder, chosen, total);
  if (!named) {
    fail_reserve_as_write(table, id, named.error());
    co_return;
  }
  const fs::path final_path = named->final_path;
  const fs::path part = named->part;
  UniqueFd file = std::move(named->file);
  const std::string display = named->display;

  http::BodyDecoder decoder(response.header("Content-Type").value_or(""));
  std::uint64_t received = first.size();  // body bytes, for the progress against `total`
  std::uint64_t saved = 0;                // text bytes in the file
  std::string piece = decoder.decode(first, false);
  for (;;) {
    saved += piece.size();
    auto write = [fd = file.get(), data = std::move(piece)] { return write_all(fd, data); };
    if (auto done = co_await on_blocking_pool(std::move(write)); !done) {
      auto close = [&file] { (void)file.close(); };
      co_await on_blocking_pool(std::move(close));
      dl_fail_write(table, id, done.error());
      co_return;
    }
    dl_update(table, id, [&](DownloadRecord& r) { r.done = received; });
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      co_await discard_part(file, part);
      dl_fail(table, id, "Mất kết nối khi đang tải: " + chunk.error().message);
      co_return;
    }
    if (!*chunk) break;
    received += (*chunk)->size();
    piece = decoder.decode((*chunk)->view(), false);
  }
  std::string rest = decoder.decode({}, true);
  saved += rest.size();
  auto close = [&file, rest = std::move(rest)]() -> Outcome {
    if (auto w = write_all(file.get(), rest); !w) return w;
    return close_file(file);
  };
  if (auto closed = co_await on_blocking_pool(std::move(close)); !closed) {
    dl_fail_write(table, id, closed.error());
    co_return;
  }
  if (total == 0 || received >= total) {
    auto judge = [part] { return saved_service_error(part); };
    if (auto error = co_await on_blocking_pool(std::move(judge)); error && *error) {
      co_await remove_quietly(part);
      if (provisional) {
        dl_update(table, id, [&](DownloadRecord& r) {
          r.name = provisional->name;
          r.path = provisional->path;
          r.done = provisional->done;
          r.total = provisional->total;
        });
      }
      dl_fail(table, id, cut_message(**error));
      co_return;
    }
  }
  co_await finish_whole(shell, std::move(app), id, part, final_path, display, total, received, saved);
}

}  // namespace

asio::awaitable<void> run_download(shell::Shell& shell, std::shared_ptr<App> app, std::string id,
                                   url::Url url, fs::path folder, std::string name,
                                   std::optional<std::string> cookie) {
  DownloadTable& table = app->download_table;
  http::Request request = http::Request::get(url.href()).as_download();
  if (cookie) request.header("Cookie", *cookie);

  auto response = co_await app->http_client->send(std::move(request));
  if (!response) {
    dl_fail(table, id, send_failure_message(response.error()));
    co_return;
  }

  const int status = response->status();
  if (status < 200 || status > 299) {
    // Enough for any message of the service, and no more: a server may send without end.
    auto start = co_await response->read_start(kJudgedBodyLimit);
    response->stop();
    std::string body = whole_text(*response, start);
    std::string message = service_error(body).value_or("Máy chủ báo lỗi " + std::to_string(status) + ".");
    dl_fail(table, id, cut_message(message));
    co_return;
  }

  // Only the service's own JSON speaks for the service: the same body from another site
  // is just a file the user asked for.
  if (content_type_of(*response).starts_with(kJsonMediaType) && is_allowed_url(app->site, url)) {
    auto start = co_await response->read_start(kJudgedBodyLimit);
    if (start && !start->complete) {
      // Too large to be a message: data, kept as a file without holding it in memory.
      co_await save_large_json_body(shell, std::move(app), id, folder, name, *response, std::move(start->bytes));
      co_return;
    }
    std::string body = whole_text(*response, start);
    if (std::optional<std::string> error = service_error(body)) {
      dl_fail(table, id, cut_message(*error));
      co_return;
    }
    co_await save_json_body(shell, std::move(app), std::move(id), std::move(folder), std::move(name),
                            std::move(body));
    co_return;
  }

  co_await save_file_body(shell, std::move(app), id, url, folder, name, *response);
}

asio::awaitable<void> save_json_body(shell::Shell& shell, std::shared_ptr<App> app, std::string id,
                                     fs::path folder, std::string name, std::string body) {
  DownloadTable& table = app->download_table;
  const std::string chosen = choose_download_name(name, kJsonFileName, std::nullopt);
  const std::uint64_t length = body.size();

  auto named = co_await reserve_named(*app, id, folder, chosen, length);
  if (!named) {
    fail_reserve_as_write(table, id, named.error());
    co_return;
  }
  const fs::path final_path = named->final_path;
  const fs::path part = named->part;
  const std::string display = named->display;

  auto write = [file = std::move(named->file), body = std::move(body)]() mutable -> Outcome {
    if (auto w = write_all(file.get(), body); !w) return w;
    return close_file(file);
  };
  auto written = co_await on_blocking_pool(std::move(write));
  if (!written) {
    // The part file stays: it holds what could be written of an answer that cannot be
    // fetched again without the page.
    dl_fail_write(table, id, written.error());
    co_return;
  }
  co_await finish_download(shell, std::move(app), std::move(id), part, final_path, display, length);
}

asio::awaitable<void> finish_download(shell::Shell& shell, std::shared_ptr<App> app,
                                      std::string id, fs::path part, fs::path final_path,
                                      std::string display_name, std::uint64_t count) {
  std::error_code ec;
  if (fs::exists(final_path, ec) && final_path.has_parent_path() && final_path.has_filename())
    final_path = unique_path(final_path.parent_path(), path_text(final_path.filename()));

  auto rename = [part, final_path] { return rename_into_place(part, final_path); };
  auto renamed = co_await on_blocking_pool(std::move(rename));
  if (!renamed) {
    co_await remove_quietly(part);
    dl_update(app->download_table, id, [&](DownloadRecord& r) {
      r.state = "err";
      r.err = "Không lưu được tệp: " + renamed.error();
    });
    co_return;
  }
  final_path = std::move(*renamed);
  std::string file_name = display_name_of(final_path, display_name);
  dl_update(app->download_table, id, [&](DownloadRecord& r) {
    r.state = "done";
    r.done = count;
    r.total = count;
    r.name = file_name;
    r.path = path_text(final_path);
  });
  // After the lock: the notification asks every window for its focus.
  post_dl_notify_done(shell, std::move(file_name));
}

}  // namespace mirvale
