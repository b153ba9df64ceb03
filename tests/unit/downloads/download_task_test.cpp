// The download task end to end through the download command: the three roads, every
// failure with what it leaves on disk, the choice of names, and names that try to leave
// the download folder.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "download_harness.hpp"
#include "platform/text/text.hpp"

namespace mirvale::testing {
namespace {

using DownloadTask = DownloadHarness;

// Percent-encodes everything but the unreserved characters, for the fixture's query.
std::string enc(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string respond(int status, std::string_view content_type, std::string_view body,
                    std::string_view disposition = {}) {
  std::string q = "/respond?status=" + std::to_string(status) + "&ct=" + enc(content_type) + "&body=" + enc(body);
  if (!disposition.empty()) q += "&h=" + enc("Content-Disposition:" + std::string(disposition));
  return q;
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

bool has_part_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.path().extension() == ".part") return true;
  return false;
}

TEST_F(DownloadTask, ErrorStatusesGiveTheServicesTextOrTheStatusAndWriteNothing) {
  std::string other = "http://localhost:" + std::to_string(server_->port());
  struct Case {
    std::string address, err;
  } cases[] = {
      {url(respond(404, "text/html", "<html>gone</html>")), "Máy chủ báo lỗi 404."},
      {other + respond(403, "application/json", R"({"error":"Không có quyền"})"), "Không có quyền"},
      {url(respond(500, "application/json", R"({"error":5})")), "Máy chủ báo lỗi 500."},
      {url(respond(500, "application/json", R"({"error":""})")), ""},
      {url(respond(502, "application/json", R"(["error"])")), "Máy chủ báo lỗi 502."},
      {url(respond(400, "text/plain", "{\"error\":\"" + repeat("ế", 300) + "\"}")), repeat("ế", 200)},
      {url(respond(301, "text/plain", "no location")), "Máy chủ báo lỗi 301."},
  };
  for (const Case& c : cases) {
    DownloadRecord r = download(c.address, "kept.pdf");
    EXPECT_EQ(r.state, "err") << c.address;
    EXPECT_EQ(r.err, c.err) << c.address;
    EXPECT_EQ(r.name, "kept.pdf") << "the provisional name stays";
  }
  EXPECT_TRUE(files_in(dl_dir()).empty());
}

// An error status's body is judged from its first 64 KiB; the rest is never fetched, so
// an endless body ends the download at once. A body cut there is no JSON object, even
// when it began as one.
TEST_F(DownloadTask, AnErrorStatusWithAnEndlessBodyIsCutAndStopped) {
  std::string pad = enc(R"({"error":"Hết hạn","pad":")");
  struct Case {
    std::string tag, query;
  } cases[] = {
      {"html", "status=404&ct=text/html"},
      {"json", "status=403&ct=application/json&prefix=" + pad},
  };
  for (const Case& c : cases) {
    DownloadRecord r = download(url("/endless/a.pdf?tag=dl-" + c.tag + "&" + c.query), "kept.pdf");
    EXPECT_EQ(r.state, "err") << c.tag;
    EXPECT_EQ(r.err, c.tag == "html" ? "Máy chủ báo lỗi 404." : "Máy chủ báo lỗi 403.") << c.tag;
    EXPECT_EQ(r.done, 0u) << c.tag;
    EXPECT_TRUE(server_->wait_for_answer("/endless-state?tag=dl-" + c.tag, "\"stopped_by_client\": true", 20s))
        << c.tag << ": the transfer went on after the message was formed";
  }
  EXPECT_TRUE(files_in(dl_dir()).empty());
}

// The service's JSON too large to be a message is data: saved as "du-lieu.json" piece by
// piece, decoded as a small one is (invalid UTF-8 becomes U+FFFD, also where a piece
// boundary cuts a character).
TEST_F(DownloadTask, TheServicesJsonLargerThanAMessageIsSavedAsAFile) {
  constexpr std::size_t kSize = 300000;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>(i % 251);
  const std::string expected = text::utf8_lossy(body);
  DownloadRecord r = download(url("/large/x?ct=application/json&size=" + std::to_string(kSize)));
  ASSERT_EQ(r.state, "done") << r.err;
  EXPECT_EQ(r.name, "du-lieu.json");
  EXPECT_EQ(r.done, expected.size());
  EXPECT_EQ(r.total, expected.size());
  EXPECT_TRUE(read_file(r.path) == expected) << "the saved text differs from the decoded body";
  EXPECT_FALSE(has_part_file(dl_dir()));
}

TEST_F(DownloadTask, TheServicesJsonIsAnErrorOrSavedAsDataOtherSitesJsonIsAFile) {
  DownloadRecord error = download(url(respond(200, "Application/JSON; charset=utf-8", R"({"error":"Hết hạn"})")));
  EXPECT_EQ(error.state, "err");
  EXPECT_EQ(error.err, "Hết hạn");
  EXPECT_TRUE(files_in(dl_dir()).empty());

  std::string data = R"({"ok":true})";
  DownloadRecord first = download(url(respond(200, "application/json", data)));
  DownloadRecord second = download(url(respond(200, "application/json", data)));
  EXPECT_EQ(first.state, "done") << first.err;
  EXPECT_EQ(first.name, "du-lieu.json");
  EXPECT_EQ(second.name, "du-lieu (1).json");
  EXPECT_EQ(first.done, data.size());
  EXPECT_EQ(first.total, data.size());
  EXPECT_EQ(read_file(dl_dir() / "du-lieu.json"), data);
  EXPECT_EQ(download(url(respond(200, "application/json", data)), "bao-cao.json").name, "bao-cao.json");

  std::string other = "http://localhost:" + std::to_string(server_->port());
  DownloadRecord foreign = download(other + "/respond/ket-qua.json?ct=application/json&body=" + enc(R"({"error":"x"})"));
  EXPECT_EQ(foreign.state, "done") << foreign.err;
  EXPECT_EQ(foreign.name, "ket-qua.json");
  EXPECT_EQ(read_file(foreign.path), R"({"error":"x"})");
  EXPECT_FALSE(has_part_file(dl_dir()));
}

// The service's JSON ends the same way whatever its size: an answer too large to be judged
// in memory is judged from the file it was saved to, and when it carries the service's
// error the download fails with it, keeps no file and shows the record as a small answer
// leaves it.
TEST_F(DownloadTask, TheServicesJsonEndsTheSameWayWhateverItsSize) {
  struct Case {
    const char* body;  // "{pad}" stands for "x" characters
    std::string err;   // empty: saved as data; "{pad}" stands for the padding, cut
  };
  const Case cases[] = {
      {R"({"data":"{pad}","error":"Hết hạn"})", "Hết hạn"},
      {R"({"error":"{pad}"})", "{pad}"},  // the message's first 200 characters
      {R"({"error":"x","data":["{pad}"],"error":5})", ""},
      {R"({"data":{"error":"{pad}"}})", ""},
      {R"([{"error":"x"},"{pad}"])", ""},
      {R"({"error":"x","data":"{pad}")", ""},  // cut short: not an object
  };
  for (const Case& c : cases) {
    std::optional<DownloadRecord> small;
    for (int pad : {10, 200000}) {
      SCOPED_TRACE(std::string(c.body) + " padded with " + std::to_string(pad));
      const DownloadRecord r =
          download(url("/json-pad?pad=" + std::to_string(pad) + "&body=" + enc(c.body)), "bao-cao.json");
      if (c.err.empty()) {
        EXPECT_EQ(r.state, "done") << r.err;
        EXPECT_EQ(r.name, "bao-cao.json");
        EXPECT_EQ(read_file(r.path).size(), r.total);
        fs::remove(r.path);
      } else {
        EXPECT_EQ(r.state, "err");
        EXPECT_EQ(r.err, c.err == "{pad}" ? std::string(std::min(pad, 200), 'x') : c.err);
      }
      if (!small) {
        small = r;
      } else if (!c.err.empty()) {
        EXPECT_EQ(r.name, small->name);
        EXPECT_EQ(r.path, small->path);
        EXPECT_EQ(r.done, small->done);
        EXPECT_EQ(r.total, small->total);
      }
      EXPECT_TRUE(files_in(dl_dir()).empty());
    }
  }
}

TEST_F(DownloadTask, EmptyBodiesAreSavedAsEmptyFiles) {
  for (int status : {204, 200}) {
    DownloadRecord r = download(url(respond(status, "text/plain", "")), "empty.txt");
    EXPECT_EQ(r.state, "done") << status << ": " << r.err;
    EXPECT_EQ(r.done, 0u);
    EXPECT_TRUE(fs::exists(r.path));
    EXPECT_EQ(fs::file_size(r.path), 0u);
  }
}

TEST_F(DownloadTask, TheNameComesFromThePageTheServerOrTheUrl) {
  struct Case {
    std::string page_name, disposition, shown;
  } cases[] = {
      {"", "attachment; filename=a.pdf; filename*=UTF-8''B%C3%A1o%20gi%C3%A1.pdf", "Báo giá.pdf"},
      {"", "attachment; filename*=UTF-8''B%C3%A1o%20gi%C3%A1.pdf; filename=a.pdf", "Báo giá.pdf"},
      {"", "attachment; filename=x.pdf; filename=y.pdf", "y.pdf"},
      {"", "attachment; filename*=UTF-8''%20; filename=z.pdf", "z.pdf"},
      {"", "attachment; filename=50%25.pdf", "50%.pdf"},
      {"", "attachment; FILENAME=a.txt", "a.txt"},
      {"", "attachment; filename=\"a;b.txt\"", "a;b.txt"},
      {"", "attachment; filename=\"../../evil.txt\"", "-..-evil.txt"},
      {"", "attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "-..-etc-passwd"},
      {"", "attachment; filename=/etc/passwd", "-etc-passwd"},
      {"", "attachment; filename=\"C:\\win\\x.exe\"", "C--win-x.exe"},
      {"", "attachment; filename=CON.txt", "_CON.txt"},
      {"", "attachment; filename=\"...\"", "tep-tai-ve"},
      {"", "", "tai-lieu.bin"},
      {"trang.pdf", "attachment; filename=server.pdf", "trang.pdf"},
      {"../../x", "", "-..-x"},
      {"/etc/passwd", "", "-etc-passwd"},
      {"a\\b", "", "a-b"},
      {std::string("\x01\x02\0", 3), "", "tai-lieu.bin"},
      {"...", "", "tai-lieu.bin"},
      {"CON", "", "_CON"},
      {repeat("a", 10000), "", repeat("a", 150)},
      // Cut to what a Linux file name holds, with room for a number and ".part".
      {repeat("ế", 10000), "", repeat("ế", 80)},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string sub = std::to_string(n++);
    DownloadRecord r = download(url("/respond/tai-lieu.bin?body=abc&h=" + enc("Content-Disposition:" + c.disposition)),
                                c.page_name, sub);
    EXPECT_EQ(r.state, "done") << c.disposition << ": " << r.err;
    EXPECT_EQ(r.name, c.shown) << c.disposition;
    EXPECT_EQ(r.path, (dl_dir() / sub / c.shown).string());
    EXPECT_EQ(read_file(dl_dir() / sub / c.shown), "abc") << c.disposition;
  }
  for (const std::string& entry : entries()) EXPECT_TRUE(entry.starts_with("Downloads")) << entry;
  EXPECT_FALSE(has_part_file(dl_dir()));
}

TEST_F(DownloadTask, RawUtf8InTheHeaderGivesTheLettersAndInvalidBytesAReplacement) {
  struct Case {
    std::string header, shown;
  } cases[] = {
      {"attachment; filename=Báo giá.pdf", "Báo giá.pdf"},
      {"attachment; filename=b\xff.pdf", "b\xEF\xBF\xBD.pdf"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string hex;
    for (unsigned char ch : c.header) {
      hex += "0123456789abcdef"[ch >> 4];
      hex += "0123456789abcdef"[ch & 15];
    }
    DownloadRecord r = download(url("/raw-disposition?hex=" + hex), "", std::to_string(n++));
    EXPECT_EQ(r.state, "done") << r.err;
    EXPECT_EQ(r.name, c.shown);
  }
}

TEST_F(DownloadTask, FailuresOfTheTransferEndInTheRecordAndRemoveThePartFile) {
  struct Case {
    std::string path;
    std::string err_prefix;
    bool exact;
  } cases[] = {
      {"/drop?after=1000", "Mất kết nối khi đang tải: ", false},
      {"/stall-body?length=1000&before=100&secs=6", "Mất kết nối khi đang tải: ", false},
      {"/stall-head?secs=6", "Máy chủ phản hồi quá lâu.", true},
      {"/short?announce=1000&send=600", "Tệp tải về bị thiếu, hãy thử lại.", true},
  };
  // All at once: the stalled ones wait out the shortened read time-out together.
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    auto id = start(url(c.path), "", std::to_string(ids.size()));
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    DownloadRecord r = finished(ids[i]);
    EXPECT_EQ(r.state, "err") << cases[i].path;
    if (cases[i].exact)
      EXPECT_EQ(r.err, cases[i].err_prefix) << cases[i].path;
    else
      EXPECT_TRUE(r.err.starts_with(cases[i].err_prefix) && r.err.size() > cases[i].err_prefix.size())
          << cases[i].path << ": " << r.err;
  }
  DownloadRecord short_body = *dl_get(app_->download_table, ids[3]);
  EXPECT_EQ(short_body.done, 600u);
  EXPECT_EQ(short_body.total, 1000u);
  EXPECT_EQ(dl_get(app_->download_table, ids[1])->done, 100u);
  EXPECT_FALSE(has_part_file(dl_dir()));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(files_in(dl_dir() / std::to_string(i)).empty());
}

// A length that cannot be read (too large, values that disagree) cannot tell a cut body from
// a whole one: the body counts as malformed and nothing is kept. Values that agree are the
// length, and the body is checked against it.
TEST_F(DownloadTask, AnUnreadableLengthFailsTheDownloadInsteadOfKeepingACutFile) {
  for (const char* value : {"99999999999999999999999", "1000%2C%20999", "12abc"}) {
    DownloadRecord r = download(url("/raw-length/a.bin?send=1000&value=" + std::string(value)));
    EXPECT_EQ(r.state, "err") << value;
    EXPECT_TRUE(r.err.starts_with("Mất kết nối khi đang tải: the response's Content-Length cannot be read: "))
        << value << ": " << r.err;
    EXPECT_TRUE(files_in(dl_dir()).empty()) << value;
  }
  DownloadRecord whole = download(url("/raw-length/a.bin?send=1000&value=1000%2C%201000"));
  EXPECT_EQ(whole.state, "done") << whole.err;
  EXPECT_EQ(whole.total, 1000u);
  EXPECT_TRUE(is_generated(read_file(whole.path), 1000));
}

TEST_F(DownloadTask, ABodyWithoutAnnouncedLengthIsTakenAsItComes) {
  DownloadRecord r = download(url("/unannounced/x.bin?size=600"));
  EXPECT_EQ(r.state, "done") << r.err;
  EXPECT_EQ(r.done, 600u);
  EXPECT_EQ(r.total, 600u);
  EXPECT_TRUE(is_generated(read_file(r.path), 600));
}

TEST_F(DownloadTask, ConnectionFailuresAreReportedBeforeAnyFile) {
  DownloadRecord refused = download("http://127.0.0.1:1/a.pdf");
  EXPECT_EQ(refused.err, "Không kết nối được máy chủ. Kiểm tra mạng rồi thử lại.");
  DownloadRecord unresolvable = download("http://no-such-host.invalid/a.pdf");
  EXPECT_EQ(unresolvable.err, "Không kết nối được máy chủ. Kiểm tra mạng rồi thử lại.");
  DownloadRecord loop = download(url("/redirect/20/a.pdf"));
  EXPECT_TRUE(loop.err.starts_with("Không tải được: ") && loop.err.size() > 21) << loop.err;
  EXPECT_TRUE(files_in(dl_dir()).empty());
}

TEST_F(DownloadTask, AFileIsStreamedWithProgressAndAnnouncedWhenDone) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 7;
  DownloadRecord r = download(url("/large/bao-gia.pdf?size=" + std::to_string(kSize)));
  ASSERT_EQ(r.state, "done") << r.err;
  EXPECT_EQ(r.name, "bao-gia.pdf");
  EXPECT_EQ(r.done, kSize);
  EXPECT_EQ(r.total, kSize);
  EXPECT_TRUE(is_generated(read_file(dl_dir() / "bao-gia.pdf"), kSize));
  EXPECT_FALSE(has_part_file(dl_dir()));
  ASSERT_TRUE(shell_.run_until([&] { return !shell_.notifications().empty(); }));
  EXPECT_EQ(shell_.notifications().front().title, "Đã tải xong");
  EXPECT_EQ(shell_.notifications().front().body, "bao-gia.pdf");
  EXPECT_TRUE(shell_.ui_violations().empty());
}

TEST_F(DownloadTask, ANameTakenDuringTheTransferMovesTheFileToTheNextNumber) {
  auto id = start(url("/trickle/x?pieces=6&size=1000&interval_ms=250"), "bao-gia.pdf");
  ASSERT_TRUE(id);
  ASSERT_TRUE(shell_.run_until([&] { return fs::exists(dl_dir() / "bao-gia.pdf.part"); }));
  std::ofstream(dl_dir() / "bao-gia.pdf") << "the user's own";
  DownloadRecord r = finished(*id);
  ASSERT_EQ(r.state, "done") << r.err;
  EXPECT_EQ(r.name, "bao-gia (1).pdf");
  EXPECT_EQ(r.path, (dl_dir() / "bao-gia (1).pdf").string());
  EXPECT_EQ(read_file(dl_dir() / "bao-gia.pdf"), "the user's own");
  EXPECT_EQ(fs::file_size(dl_dir() / "bao-gia (1).pdf"), 6000u);
}

TEST_F(DownloadTask, DownloadsOfOneNameAtOnceNeverShareAFile) {
  constexpr int kCount = 8;
  constexpr std::size_t kSize = 300 * 1024;
  std::vector<std::string> ids;
  for (int i = 0; i < kCount; ++i) {
    auto id = start(url("/large/same.bin?size=" + std::to_string(kSize)));
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  std::set<std::string> paths;
  for (const std::string& id : ids) {
    DownloadRecord r = finished(id);
    EXPECT_EQ(r.state, "done") << r.err;
    paths.insert(r.path);
    EXPECT_TRUE(is_generated(read_file(r.path), kSize)) << r.path;
  }
  EXPECT_EQ(paths.size(), std::size_t(kCount));
  EXPECT_EQ(files_in(dl_dir()).size(), std::size_t(kCount));
  EXPECT_TRUE(files_in(dl_dir()).contains("same.bin"));
  EXPECT_TRUE(files_in(dl_dir()).contains("same (1).bin"));
}

// A small file system of its own stands for a full disk. Mounting needs the right to
// mount; without it the case cannot be staged here.
// A tmpfs mounted on a folder for the life of the object, to make the file system fail
// on purpose; mounted() is false where the test may not mount.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& at, unsigned long flags, const char* options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(DownloadTask, AFolderThatTakesNoFileFailsBeforeTheTransferAndLeavesNothing) {
  TmpfsMount read_only(dl_dir(), MS_RDONLY, "size=1m");
  if (!read_only.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  DownloadRecord r = download(url("/large/bao-gia.pdf?size=5000"));
  EXPECT_EQ(r.state, "err");
  EXPECT_EQ(r.err, "Không ghi được vào thư mục tải về: Read-only file system (os error 30)");
  EXPECT_EQ(r.name, "bao-gia.pdf");
  EXPECT_EQ(r.path, path_text(dl_dir() / "bao-gia.pdf"));
  EXPECT_EQ(r.total, 5000u);
  EXPECT_EQ(r.done, 0u);
  EXPECT_TRUE(files_in(dl_dir()).empty());
}

// The part file vanishes while the body arrives (the user deleted it): the rename at the
// end fails, and the record keeps the name and path it showed.
TEST_F(DownloadTask, AFailedRenameEndsInTheRecordWithNothingLeft) {
  auto id = start(url("/trickle/bao-gia.pdf?pieces=30&size=100&interval_ms=100"));
  ASSERT_TRUE(id) << id.error();
  const fs::path part = dl_dir() / "bao-gia.pdf.part";
  bool streaming = shell_.run_until([&] {
    auto r = dl_get(app_->download_table, *id);
    return r && r->done > 0 && fs::exists(part);
  }, 20s);
  ASSERT_TRUE(streaming) << "the part file never showed";
  fs::remove(part);

  DownloadRecord r = finished(*id);
  EXPECT_EQ(r.state, "err");
  EXPECT_EQ(r.err, "Không lưu được tệp: No such file or directory (os error 2)");
  EXPECT_EQ(r.name, "bao-gia.pdf");
  EXPECT_EQ(r.path, path_text(dl_dir() / "bao-gia.pdf"));
  EXPECT_EQ(r.total, 3000u);
  EXPECT_TRUE(files_in(dl_dir()).empty());
  EXPECT_TRUE(shell_.notifications().empty());
}

// The service's JSON that cannot be written: the record says so, and the part file stays
// with what could be written, since that answer cannot be fetched again without the page.
TEST_F(DownloadTask, AFailedWriteOfSavedJsonKeepsThePartFile) {
  TmpfsMount one_page(dl_dir(), 0, "size=4k");
  if (!one_page.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string body = "[\"" + std::string(20000, 'a') + "\"]";
  DownloadRecord r = download(url(respond(200, "application/json", body)));
  EXPECT_EQ(r.state, "err");
  EXPECT_EQ(r.err, "Không ghi được tệp: No space left on device (os error 28)");
  EXPECT_EQ(r.name, "du-lieu.json");
  EXPECT_EQ(r.path, path_text(dl_dir() / "du-lieu.json"));
  EXPECT_EQ(r.total, body.size());
  EXPECT_EQ(r.done, 0u);
  EXPECT_EQ(files_in(dl_dir()), std::set<std::string>{"du-lieu.json.part"});
  EXPECT_EQ(read_file(dl_dir() / "du-lieu.json.part"), body.substr(0, 4096));
}

TEST_F(DownloadTask, AFullDiskFailsTheWriteAndRemovesThePartFile) {
  TmpfsMount one_mib(dl_dir(), 0, "size=1m");
  if (!one_mib.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";

  DownloadRecord r = download(url("/large/big.bin?size=" + std::to_string(3 << 20)));
  EXPECT_EQ(r.state, "err");
  EXPECT_TRUE(r.err.starts_with("Không ghi được tệp (ổ đĩa đầy?): ") || r.err.starts_with("Không ghi được tệp: "))
      << r.err;
  EXPECT_NE(r.err.find("(os error 28)"), std::string::npos) << r.err;
  EXPECT_TRUE(files_in(dl_dir()).empty());

  // The disk has room again once the part file is gone.
  DownloadRecord small = download(url("/respond/ok.txt?body=ok"));
  EXPECT_EQ(small.state, "done") << small.err;
}

// The soft limit on descriptors lowered for the life of the object: at most `spare` more
// descriptors can be opened (none with 0), since every number below the lowest free one
// is taken and none from the limit on can be given out.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free() + spare);
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool set() const { return set_; }
  void restore() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    set_ = false;
  }

 private:
  // Every number below the lowest free one is taken.
  static int lowest_free() {
    int probe = ::dup(0);
    ::close(probe);
    return probe;
  }

  rlimit saved_{};
  bool set_ = false;
};

// An album at once, under a descriptor limit far below what all of it would need at once
// (a socket and a part file each): the downloads beyond the bound wait their turn, and
// every one ends "done" with its file whole.
TEST_F(DownloadTask, SeveralHundredDownloadsUnderALowDescriptorLimitAllEndWhole) {
  constexpr int kCount = 300;
  constexpr std::size_t kPiece = 32 * 1024;
  constexpr std::size_t kSize = 2 * kPiece;
  DescriptorLimit limit(48);
  ASSERT_TRUE(limit.set());
  for (int i = 0; i < kCount; ++i) {
    // Two pieces 200 ms apart: the downloads overlap as they would from a distant server.
    auto id = start(url("/trickle/anh-" + std::to_string(i) + ".jpg?pieces=2&interval_ms=200&size=" +
                        std::to_string(kPiece)));
    ASSERT_TRUE(id) << id.error();
  }
  // The table keeps the newest 200 finished records; the files tell of the others.
  bool ended = shell_.run_until([&] {
    std::lock_guard lock(app_->download_table.lock);
    return std::none_of(app_->download_table.records.begin(), app_->download_table.records.end(),
                        [](const DownloadRecord& r) { return r.state == "run"; });
  }, 120s);
  limit.restore();
  ASSERT_TRUE(ended);
  for (const DownloadRecord& r : app_->download_table.records) EXPECT_EQ(r.state, "done") << r.id << ": " << r.err;
  EXPECT_EQ(files_in(dl_dir()).size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "anh-" + std::to_string(i) + ".jpg";
    EXPECT_TRUE(is_generated(read_file(dl_dir() / name), kSize)) << name;
  }
}

// Out of descriptors all the same: the folder's failure with the system's text, neither a
// network fault nor a full disk.
TEST_F(DownloadTask, RunningOutOfDescriptorsIsReportedAsTheFoldersFailure) {
  // UndefinedBehaviorSanitizer checks a dynamic type by probing memory through a pipe of
  // its own; without a free descriptor the probe fails and it reports a type error that
  // is not there.
  if (::dlsym(RTLD_DEFAULT, "__ubsan_vptr_type_cache"))
    GTEST_SKIP() << "the sanitizer's type checks need descriptors of their own";
  DownloadRecord r;
  {
    DescriptorLimit none(0);
    ASSERT_TRUE(none.set());
    r = download(url("/large/a.bin?size=1000"));
  }
  EXPECT_EQ(r.state, "err");
  EXPECT_EQ(r.err, "Không ghi được vào thư mục tải về: " + io_error_text(std::make_error_code(std::errc::too_many_files_open)));
  EXPECT_FALSE(has_part_file(dl_dir()));
}

}  // namespace
}  // namespace mirvale::testing
