#include "platform/webext/ipc_wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wire = mirvale::ipc_wire;

namespace {

// The same value as GLib builds it, byte for byte, and in normal form when read back as
// untrusted data (as the receiving process reads it).
void expect_as_glib_builds(GVariant* ours, GVariant* glib, const std::string& what) {
  g_variant_ref_sink(ours);
  g_variant_ref_sink(glib);
  ASSERT_EQ(g_variant_get_size(ours), g_variant_get_size(glib)) << what;
  EXPECT_EQ(0, std::memcmp(g_variant_get_data(ours), g_variant_get_data(glib), g_variant_get_size(glib))) << what;
  GBytes* bytes = g_variant_get_data_as_bytes(ours);
  GVariant* reread = g_variant_ref_sink(g_variant_new_from_bytes(g_variant_get_type(ours), bytes, FALSE));
  EXPECT_TRUE(g_variant_is_normal_form(reread)) << what;
  EXPECT_TRUE(g_variant_equal(reread, glib)) << what;
  g_variant_unref(reread);
  g_bytes_unref(bytes);
  g_variant_unref(ours);
  g_variant_unref(glib);
}

}  // namespace

// Sizes on both sides of each width of the offsets (the whole up to 255 bytes, up to 65535,
// beyond), empty texts, and letters beyond ASCII.
TEST(IpcWire, BuildsWhatGlibBuilds) {
  struct Case {
    std::size_t args_size;
    const char* url;
    bool top;
  };
  // With the command (12 bytes), this URL (23) and the origin (17), four texts of 246 bytes
  // in all make a call of 255 bytes with one-byte offsets; 65522 bytes, 65535 with two-byte
  // ones.
  constexpr std::size_t others = 12 + 23 + 17;
  const char* url = "https://mirvale.example";
  const Case cases[] = {
      {2, "http://127.0.0.1:47900/desktop/", true},
      {0, "", false},
      {246 - others, url, true},
      {247 - others, url, false},
      {65522 - others, url, true},
      {65523 - others, url, true},
      {200000, "mvapp://localhost/in.html", false},
  };
  for (const auto& c : cases) {
    std::string args(c.args_size, 'a');
    if (c.args_size > 4) args.replace(1, 3, "\xE1\xBA\xA3");  // "ả"
    const std::string command = c.url[0] ? "settings_get" : "";
    const std::string origin = c.url[0] ? "https://x.vn:8443" : "";
    const std::string what = std::to_string(c.args_size) + " " + c.url;
    expect_as_glib_builds(wire::call_parameters(command, args, c.url, origin, c.top),
                          g_variant_new("(ssssb)", command.c_str(), args.c_str(), c.url, origin.c_str(), c.top),
                          "call " + what);
    expect_as_glib_builds(wire::reply_parameters(c.top, args), g_variant_new("(bs)", c.top, args.c_str()),
                          "reply " + what);
  }
}

// A text a GVariant string cannot hold is repaired: a NUL and each byte of a broken sequence
// become U+FFFD; the rest stays.
TEST(IpcWire, RepairsWhatAStringCannotHold) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"x\xC3", "x\xEF\xBF\xBD"},
      {"\xFF\xFEok", "\xEF\xBF\xBD\xEF\xBF\xBDok"},
      {"T\xE1\xBA\xA3i v\xE1\xBB\x81", "T\xE1\xBA\xA3i v\xE1\xBB\x81"},
  };
  for (const auto& c : cases) {
    expect_as_glib_builds(wire::reply_parameters(false, c.in), g_variant_new("(bs)", FALSE, c.out), c.out);
    expect_as_glib_builds(wire::call_parameters(c.in, "{}", c.in, "null", false),
                          g_variant_new("(ssssb)", c.out, "{}", c.out, "null", FALSE), c.out);
  }
}
