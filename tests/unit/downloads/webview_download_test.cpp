// Downloads the web view performs itself: where they land, how their records are matched
// at the finish, the page's busy ring and the notification.
#include <gtest/gtest.h>

#include "desktop/settings.hpp"
#include "download_harness.hpp"
#include "downloads/notify.hpp"

namespace mirvale::testing {
namespace {

class WebviewDownload : public DownloadHarness {
 protected:
  fake::FakeWindow& main() { return *shell_.fake_window("main"); }

  // The request event as the web view sends it; answers the handler's verdict, the
  // destination it set and the record it named for the download.
  struct Requested {
    bool go = false;
    fs::path destination;
    std::string record;
  };
  Requested request(const std::string& address, fs::path proposed) {
    shell::DownloadEvent event = shell::DownloadRequested{address, std::move(proposed), {}};
    bool go = main().download(event);
    const auto& r = std::get<shell::DownloadRequested>(event);
    return {go, r.destination, r.record};
  }

  // The finish event of the download `requested`, carrying its record as the shell does.
  void finish(const Requested& requested, const std::string& address, std::optional<fs::path> path, bool success) {
    shell::DownloadEvent event = shell::DownloadFinished{address, std::move(path), success, requested.record};
    EXPECT_TRUE(main().download(event));
  }

  std::size_t evaluated(std::string_view script) {
    std::size_t n = 0;
    for (const std::string& s : main().evaluated()) n += s == script;
    return n;
  }

  const DownloadRecord& last_record() { return app_->download_table.records.back(); }
};

TEST_F(WebviewDownload, TheRequestGetsACleanFreeNameInTheDownloadFolder) {
  fs::create_directories(dl_dir());
  std::ofstream(dl_dir() / "bao-gia.pdf") << "old";
  struct Case {
    std::string url;
    fs::path proposed;
    std::string name;
  } cases[] = {
      {"https://x.example/a", "/tmp/wk/bao-gia.pdf", "bao-gia (1).pdf"},
      {"https://x.example/export.php", "", "tep-tai-ve"},
      {"https://x.example/export.php", "/tmp/wk/ \t", "tep-tai-ve"},
      {"https://x.example/files/B%C3%A1o%20gi%C3%A1.pdf?x=1", "", "Báo giá.pdf"},
      {"https://x.example/f", "/tmp/wk/..", "tep-tai-ve"},
      {"https://x.example/f", "/tmp/wk/..\\..\\evil.sh", "-..-evil.sh"},
      {"https://x.example/f", "/tmp/wk/CON", "_CON"},
      {"https://x.example/f", std::string("/tmp/wk/a\x01\x7f" "b.txt"), "a b.txt"},
      {"blob:https://x.example/5e3a", "", "tep-tai-ve"},
  };
  for (const Case& c : cases) {
    auto [go, destination, record] = request(c.url, c.proposed);
    EXPECT_TRUE(go) << c.url;
    EXPECT_EQ(destination, dl_dir() / c.name) << c.proposed;
    const DownloadRecord& r = last_record();
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.path, (dl_dir() / c.name).string());
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.id, record) << "the download carries its record's id";
    EXPECT_EQ(r.state, "run");
    EXPECT_EQ(r.done, 0u);
  }
  EXPECT_EQ(evaluated(kRingShowScript), std::size(cases));
}

TEST_F(WebviewDownload, AMissingSettingsFolderFallsBackToTheDefaultOneWhichIsCreated) {
  fs::path gone = root_ / "gone";
  fs::create_directories(gone);
  app_->settings_store.current.dl_dir = gone.string();
  fs::remove(gone);
  auto [go, destination, record] = request("https://x.example/a.pdf", "a.pdf");
  EXPECT_TRUE(go);
  EXPECT_EQ(destination, dl_dir() / "a.pdf");
  EXPECT_TRUE(fs::is_directory(dl_dir()));
}

TEST_F(WebviewDownload, AFolderThatCannotBeCreatedCancelsWithALineOnStandardError) {
  fs::create_directories(dl_dir().parent_path());
  std::ofstream(dl_dir()) << "a file where the folder should be";
  ::testing::internal::CaptureStderr();
  auto [go, destination, record] = request("https://x.example/a.pdf", "a.pdf");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(go);
  EXPECT_TRUE(app_->download_table.records.empty());
  EXPECT_TRUE(err.starts_with("không tạo được thư mục tải về: ")) << err;
  EXPECT_TRUE(err.ends_with(")\n")) << err;
  EXPECT_EQ(evaluated(kRingShowScript), 0u);
}

TEST_F(WebviewDownload, ASuccessfulFinishStoresTheSizeNotifiesAndHidesTheRing) {
  auto r_pdf = request("https://x.example/r.pdf", "r.pdf");
  ASSERT_TRUE(r_pdf.go);
  std::ofstream(r_pdf.destination) << "12345";
  finish(r_pdf, "https://x.example/r.pdf", r_pdf.destination, true);
  const DownloadRecord& r = last_record();
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.done, 5u);
  EXPECT_EQ(r.total, 5u);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(shell_.notifications().size(), 1u);
  EXPECT_EQ(shell_.notifications()[0].title, "Đã tải xong");
  EXPECT_EQ(shell_.notifications()[0].body, "r.pdf");
  EXPECT_EQ(evaluated(kRingHideScript), 1u);
}

TEST_F(WebviewDownload, FailedFinishesStoreWhatIsOnDiskAndNeverNotify) {
  // Success reported, but the file is gone: "err" with size 0.
  auto gone = request("https://x.example/a", "a.bin");
  finish(gone, "https://x.example/a", gone.destination, true);
  EXPECT_EQ(last_record().state, "err");
  EXPECT_EQ(last_record().err, "Tải không thành công.");
  EXPECT_EQ(last_record().done, 0u);

  // No success, but a file at the path: its size, still "err". The event carries no
  // path, so the record's own is used.
  auto partial = request("https://x.example/b", "b.bin");
  std::ofstream(partial.destination) << "abc";
  finish(partial, "https://x.example/b", std::nullopt, false);
  EXPECT_EQ(last_record().state, "err");
  EXPECT_EQ(last_record().err, "Tải không thành công.");
  EXPECT_EQ(last_record().done, 3u);
  EXPECT_EQ(last_record().total, 3u);

  EXPECT_TRUE(shell_.notifications().empty());
  EXPECT_EQ(evaluated(kRingHideScript), 2u);
}

// Two downloads of one URL a moment apart: each finish completes the record made for its
// own download, whichever order they end in and whichever of them fails; the record's
// name and path stay those of its own file.
TEST_F(WebviewDownload, TwoDownloadsOfOneUrlEachFinishTheirOwnRecord) {
  const std::string address = "https://x.example/same.pdf";
  for (bool older_fails : {false, true}) {
    // A moment apart: the web view has begun the first file when the second comes.
    auto older = request(address, "same.pdf");
    std::ofstream(older.destination) << "1";
    auto newer = request(address, "same.pdf");
    std::ofstream(newer.destination) << "22";
    ASSERT_NE(older.destination, newer.destination);
    ASSERT_NE(older.record, newer.record);
    const std::string older_name = older.destination.filename().string();
    const std::string newer_name = newer.destination.filename().string();

    // The older one ends first, then the newer one; one of the two fails.
    finish(older, address, older.destination, !older_fails);
    EXPECT_EQ(dl_get(app_->download_table, newer.record)->state, "run") << older_fails;
    finish(newer, address, newer.destination, older_fails);

    DownloadRecord o = *dl_get(app_->download_table, older.record);
    DownloadRecord n = *dl_get(app_->download_table, newer.record);
    EXPECT_EQ(o.state, older_fails ? "err" : "done");
    EXPECT_EQ(n.state, older_fails ? "done" : "err");
    EXPECT_EQ(o.name, older_name);
    EXPECT_EQ(n.name, newer_name);
    EXPECT_EQ(o.path, older.destination.string());
    EXPECT_EQ(n.path, newer.destination.string());
    EXPECT_EQ(o.done, 1u);
    EXPECT_EQ(n.done, 2u);
    ASSERT_FALSE(shell_.notifications().empty());
    EXPECT_EQ(shell_.notifications().back().body, older_fails ? newer_name : older_name);
  }

  // A finish whose record has ended already, or that names none: ignored, the ring stays
  // as it was.
  std::size_t hidden = evaluated(kRingHideScript);
  std::size_t notified = shell_.notifications().size();
  auto last = request(address, "same.pdf");
  finish(last, address, last.destination, false);
  finish(last, address, last.destination, true);
  finish(Requested{}, "https://x.example/never-requested", std::nullopt, true);
  EXPECT_EQ(dl_get(app_->download_table, last.record)->state, "err");
  EXPECT_EQ(evaluated(kRingHideScript), hidden + 1);
  EXPECT_EQ(shell_.notifications().size(), notified);
}

TEST_F(WebviewDownload, WithoutAMainWindowDownloadsStillWork) {
  fake::FakeWindow* other = add_window("pop1");
  ASSERT_TRUE(main().destroy());
  shell::DownloadEvent event = shell::DownloadRequested{"https://x.example/p.pdf", "p.pdf", {}};
  EXPECT_TRUE(other->download(event));
  fs::path destination = std::get<shell::DownloadRequested>(event).destination;
  std::ofstream(destination) << "x";
  shell::DownloadEvent done = shell::DownloadFinished{"https://x.example/p.pdf", destination, true,
                                                      std::get<shell::DownloadRequested>(event).record};
  EXPECT_TRUE(other->download(done));
  EXPECT_EQ(last_record().state, "done");
  EXPECT_TRUE(other->evaluated().empty());
}

TEST_F(WebviewDownload, TheNotificationWaitsForNoWindowToHaveTheFocus) {
  fake::FakeWindow* second = add_window("w1");
  struct Case {
    std::expected<bool, std::string> main_focus, second_focus;
    bool shown;
  } cases[] = {
      {false, false, true},
      {false, true, false},
      {true, false, false},
      {std::unexpected(std::string("gone")), false, true},
  };
  for (const Case& c : cases) {
    main().set_has_focus(c.main_focus);
    second->set_has_focus(c.second_focus);
    std::size_t before = shell_.notifications().size();
    dl_notify_done(shell_, "");
    EXPECT_EQ(shell_.notifications().size() - before, c.shown ? 1u : 0u);
  }
  EXPECT_EQ(shell_.notifications().back().body, "");

  main().set_has_focus(false);
  second->set_has_focus(false);
  shell_.fail_notify("no notification daemon");
  dl_notify_done(shell_, "x.pdf");  // a failure to show it changes nothing
}

}  // namespace
}  // namespace mirvale::testing
