// The URL parser against web-platform-tests' urltestdata.json (copied beside this file with
// its licence, LICENSE.md), plus cases of this project: invalid UTF-8, the public getters
// that the JavaScript API has no counterpart for, re-parsing.
//
// Every case of the file is checked; none is skipped. Eight cases of hosts with "xn--" labels
// hold the expectations of the current file (failure), which changed when the Standard began
// to run ToASCII for such hosts.
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace u = mirvale::url;
using nlohmann::json;

namespace {

const json& test_data() {
  static const json data = [] {
    std::ifstream in(MIRVALE_SOURCE_DIR "/tests/unit/platform/url/urltestdata.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str());
  }();
  return data;
}

// "relativeTo" marks an input that fails alone but parses against some base with a
// non-opaque path ("non-opaque-path-base"), or against any base, opaque paths included
// ("any-base"); failure.html therefore skips resolving it against its document's URL.
// These bases stand in for "some base".
constexpr const char* kNonOpaquePathBases[] = {"http://example.org/foo/bar", "https://example.org/foo/bar",
                                               "file:///foo/bar", "sc://example.org/foo/bar"};
constexpr const char* kOpaquePathBase = "sc:x";

bool parses_against_some(const std::string& input, std::initializer_list<const char*> bases) {
  for (const char* b : bases) {
    auto base = u::parse(b);
    if (base && u::parse(input, *base)) return true;
  }
  return false;
}

std::string describe(const json& c) {
  std::string out = "input <" + c["input"].get<std::string>() + ">";
  if (c["base"].is_string()) out += " against <" + c["base"].get<std::string>() + ">";
  return out;
}

std::string port_text(const u::Url& url) {
  auto p = url.port();
  return p ? std::to_string(*p) : std::string();
}

// Checks one success case.
void check_success(const json& c, const u::Url& url) {
  EXPECT_EQ(url.href(), c["href"].get<std::string>()) << "href";
  EXPECT_EQ(url.protocol(), c["protocol"].get<std::string>()) << "protocol";
  EXPECT_EQ(url.username(), c["username"].get<std::string>()) << "username";
  EXPECT_EQ(url.password(), c["password"].get<std::string>()) << "password";
  EXPECT_EQ(url.host_and_port(), c["host"].get<std::string>()) << "host";
  EXPECT_EQ(url.hostname(), c["hostname"].get<std::string>()) << "hostname";
  EXPECT_EQ(port_text(url), c["port"].get<std::string>()) << "port";
  EXPECT_EQ(url.path(), c["pathname"].get<std::string>()) << "pathname";
  EXPECT_EQ(url.search(), c["search"].get<std::string>()) << "search";
  EXPECT_EQ(url.hash(), c["hash"].get<std::string>()) << "hash";
  if (c.contains("origin")) {
    EXPECT_EQ(url.origin(), c["origin"].get<std::string>()) << "origin";
  }
  if (c.contains("searchParams")) {
    EXPECT_EQ(u::serialize_form_urlencoded(u::parse_form_urlencoded(url.query_view().value_or(""))),
              c["searchParams"].get<std::string>())
        << "searchParams";
  }

  // The getters without a JavaScript counterpart agree with the ones above.
  EXPECT_EQ(url.scheme() + ":", url.protocol());
  EXPECT_EQ(url.hostname(), url.host().value_or(""));
  EXPECT_EQ(url.host().has_value(), url.host_kind() != u::HostKind::none);
  if (url.port()) {
    EXPECT_EQ(url.port_or_default(), url.port());
  }
  EXPECT_EQ(url.is_special(), u::is_special_scheme(url.scheme()));
  auto q = url.query();
  EXPECT_EQ(url.search(), q && !q->empty() ? "?" + *q : "");
  auto f = url.fragment();
  EXPECT_EQ(url.hash(), f && !f->empty() ? "#" + *f : "");

  // Re-parsing the serialisation gives the same URL (the URL Standard's idempotence).
  auto again = u::parse(url.href());
  ASSERT_TRUE(again.has_value()) << "re-parse of " << url.href();
  EXPECT_EQ(again->href(), url.href());
}

struct Counts {
  int cases = 0, successes = 0, failures = 0, relative = 0;
};

Counts run_cases() {
  Counts n;
  for (const json& c : test_data()) {
    if (c.is_string()) continue;  // a comment
    ++n.cases;
    SCOPED_TRACE(describe(c));
    const std::string input = c["input"].get<std::string>();
    std::optional<u::Url> base;
    if (c["base"].is_string()) {
      base = u::parse(c["base"].get<std::string>());
      EXPECT_TRUE(base.has_value()) << "base does not parse";
      if (!base) continue;
    }
    auto url = base ? u::parse(input, *base) : u::parse(input);
    if (c.value("failure", false)) {
      ++n.failures;
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      if (c.contains("relativeTo")) {
        ++n.relative;
        EXPECT_TRUE(parses_against_some(input, {kNonOpaquePathBases[0], kNonOpaquePathBases[1],
                                                kNonOpaquePathBases[2], kNonOpaquePathBases[3]}))
            << "relativeTo: no non-opaque-path base";
        if (c["relativeTo"] == "any-base") {
          EXPECT_TRUE(parses_against_some(input, {kOpaquePathBase})) << "relativeTo: opaque-path base";
        }
      }
      // An input that fails without a base cannot be a base either (failure.html).
      continue;
    }
    ++n.successes;
    EXPECT_TRUE(url.has_value()) << "failed to parse";
    if (url) check_success(c, *url);
  }
  return n;
}

}  // namespace

TEST(UrlTestData, EveryCasePasses) {
  Counts n = run_cases();
  // The file holds 891 cases; all of them are checked, none skipped.
  EXPECT_EQ(n.cases, 891);
  EXPECT_EQ(n.successes + n.failures, n.cases);
  EXPECT_EQ(n.relative, 17);
}

TEST(UrlParse, InvalidUtf8IsDecodedLossily) {
  auto a = u::parse("https://example.org/\xff\xfe?\xc3#\xe2\x82");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->href(), "https://example.org/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  // A host with an invalid byte (U+FFFD is not allowed in a domain) fails.
  EXPECT_FALSE(u::parse("https://exa\xffmple.org/"));
  EXPECT_FALSE(u::parse("https://exa%FFmple.org/"));
  // Bytes that only look like a scheme after decoding do not.
  EXPECT_FALSE(u::parse("\xff:foo"));
  auto b = u::parse("sc:\xf0\x9f\x98");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->href(), "sc:%EF%BF%BD");
}

TEST(UrlParse, EmbeddedNulBytes) {
  using namespace std::string_literals;
  auto a = u::parse("https://h/a\0b"s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path(), "/a%00b");
  EXPECT_FALSE(u::parse("https://h\0x/"s));
}

TEST(UrlParse, Getters) {
  auto url = u::parse("HTTPS://User:Pa%20ss@WWW.Mirvale.Example:8443/a/./b/../c?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://User:Pa%20ss@www.mirvale.example:8443/a/c?x=1#top");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pa%20ss");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->host(), "www.mirvale.example");
  EXPECT_EQ(url->hostname(), "www.mirvale.example");
  EXPECT_EQ(url->host_and_port(), "www.mirvale.example:8443");
  EXPECT_EQ(url->host_kind(), u::HostKind::domain);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path(), "/a/c");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  EXPECT_EQ(url->search(), "?x=1");
  EXPECT_EQ(url->hash(), "#top");
  EXPECT_EQ(url->origin(), "https://www.mirvale.example:8443");
  EXPECT_EQ(url->href_without_fragment(), "https://User:Pa%20ss@www.mirvale.example:8443/a/c?x=1");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());

  auto d = u::parse("https://mirvale.example:443");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port(), std::nullopt);
  EXPECT_EQ(d->port_or_default(), 443);
  EXPECT_EQ(d->path(), "/");
  EXPECT_EQ(d->query(), std::nullopt);
  EXPECT_EQ(d->fragment(), std::nullopt);
  EXPECT_FALSE(d->has_credentials());

  auto e = u::parse("https://h/?#");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query(), "");
  EXPECT_EQ(e->fragment(), "");
  EXPECT_EQ(e->search(), "");
  EXPECT_EQ(e->hash(), "");

  auto m = u::parse("mailto:someone@example.org");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->host(), std::nullopt);
  EXPECT_EQ(m->hostname(), "");
  EXPECT_TRUE(m->has_opaque_path());
  EXPECT_FALSE(m->is_special());
  EXPECT_EQ(m->port_or_default(), std::nullopt);
  EXPECT_EQ(m->origin(), "null");

  auto f = u::parse("file:///home/x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->host(), "");
  EXPECT_EQ(f->host_kind(), u::HostKind::empty);
  EXPECT_EQ(f->origin(), "null");

  auto v6 = u::parse("http://[0:0:0:0:0:0:0:1]:47800/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->host_kind(), u::HostKind::ipv6);
  EXPECT_EQ(v6->origin(), "http://[::1]:47800");

  auto v4 = u::parse("http://0x7f.1:47800/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host(), "127.0.0.1");
  EXPECT_EQ(v4->host_kind(), u::HostKind::ipv4);
}

TEST(UrlParse, RelativeAgainstBase) {
  auto base = u::parse("https://mirvale.example/app/page?q#f");
  ASSERT_TRUE(base);
  auto r = [&](const char* in) {
    auto x = u::parse(in, *base);
    return x ? x->href() : std::string("failure");
  };
  EXPECT_EQ(r("other"), "https://mirvale.example/app/other");
  EXPECT_EQ(r("../up"), "https://mirvale.example/up");
  EXPECT_EQ(r("?n"), "https://mirvale.example/app/page?n");
  EXPECT_EQ(r("#g"), "https://mirvale.example/app/page?q#g");
  EXPECT_EQ(r(""), "https://mirvale.example/app/page?q");
  EXPECT_EQ(r("//cdn.example/x"), "https://cdn.example/x");
  EXPECT_EQ(r("http:x"), "http://x/");
  EXPECT_EQ(r("https:x"), "https://mirvale.example/app/x");
  EXPECT_EQ(r("ferrolin://auth?code=1"), "ferrolin://auth?code=1");
}

// Behaviours that a differential run against an older implementation (ada 2.9.2) showed
// to differ; each follows the current URL Standard's steps.
TEST(UrlParse, StandardStepsWhereImplementationsDiffer) {
  auto href = [](std::string_view in, const char* base = nullptr) {
    std::optional<u::Url> url = base ? u::parse(in, *u::parse(base)) : u::parse(in);
    return url ? url->href() : std::string("failure");
  };
  // A double-dot segment at the end leaves an empty segment: the path is [""], not [].
  EXPECT_EQ(href("sc://h/.."), "sc://h/");
  EXPECT_EQ(href("h:/.."), "h:/");
  // Shortening keeps only a normalised Windows drive letter, not any segment with ":".
  EXPECT_EQ(href("///e:65a/../path", "file:///C:/dir/file.txt"), "file:///path");
  EXPECT_EQ(href("///e:/../path", "file:///C:/dir/file.txt"), "file:///e:/path");
  // "^" is in the path percent-encode set, not in the query or fragment ones.
  EXPECT_EQ(href("https://h/a^b?c^d#e^f"), "https://h/a%5Eb?c^d#e^f");
  // A space at the end of an opaque path before "?" or "#" is encoded, others stay.
  EXPECT_EQ(href("sc:a b  ?q"), "sc:a b %20?q");
  // CheckBidi: in a domain with a right-to-left label, every label obeys the Bidi rule.
  EXPECT_EQ(href("http://foo\u0627/"), "failure");               // L then AL in one label
  EXPECT_EQ(href("http://\u0661\u0662\u0663.example/"), "failure");  // starts with AN
  EXPECT_EQ(href("http://\u0627\u0628.example/"), "http://xn--mgbc.example/");
}

// An ASCII host with a label that starts with "xn--" (in any case) goes through UTS 46
// ToASCII like a non-ASCII one: the label is decoded and must be a valid label in mapped
// form, with the Bidi and joiner rules (CheckHyphens and VerifyDnsLength off). Other ASCII
// hosts are only lower-cased. None of these cases depends on the Unicode version of ICU.
TEST(UrlParse, HostsWithPunycodeLabelsAreChecked) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: failure
  };
  const Case cases[] = {
      {"https://xn--ab-j1t/", nullptr},           // a U+200C b: a joiner without its context
      {"https://xn--ab-m1t/", nullptr},           // a U+200D b
      {"https://xn--1ug.example/", nullptr},      // a lone U+200D
      {"https://a.XN--1UG.example/", nullptr},    // matched ignoring case
      {"https://%78n--1ug.example/", nullptr},    // percent-decoded first
      {"https://xn--foo-qze.example/", nullptr},  // "foo" and U+0627: L and AL in one label
      {"https://xn--a-ymc.example/", nullptr},    // U+0627 then "a": a right-to-left label ends in L
      {"https://xn--9hbcd.example/", nullptr},    // Arabic-Indic digits first
      {"https://xn--wca.example/", nullptr},      // U+00DC: upper case is not in mapped form
      {"https://xn--kkg.example/", nullptr},      // U+1E9E: mapped, not valid, in every version
      {"https://xn--zn7c.example/", nullptr},     // U+FFFD is disallowed
      {"https://xn--a-xbb.example/", nullptr},    // "a" and U+0301: not in NFC
      {"https://xn--a.example/", nullptr},        // decodes to U+0080, disallowed
      {"https://xn--/", nullptr},                 // decodes to nothing
      {"https://xn--.example/", nullptr},
      {"https://xn--abc-.example/", nullptr},     // decodes to ASCII only
      {"http://10.0.0.xn--zca/", "http://10.0.0.xn--zca/"},
      {"https://xn--zca.example/", "https://xn--zca.example/"},  // U+00DF is valid
      {"https://XN--ZCA.Example/", "https://xn--zca.example/"},
      {"https://xn--mgbc.example/", "https://xn--mgbc.example/"},  // U+0627 U+0628
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},  // mapped, then decoded
      {"https://xn--bcher-kva.xn--zca/", "https://xn--bcher-kva.xn--zca/"},
      // Not a label in Punycode form: the ASCII shortcut.
      {"https://xn-1ug.example/", "https://xn-1ug.example/"},
      {"https://AXN--1ug.example/", "https://axn--1ug.example/"},
      {"https://a-.-b.xn-/", "https://a-.-b.xn-/"},
  };
  for (const Case& c : cases) {
    auto url = u::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(UrlParse, LongInputsStayLinear) {
  // Many "@" signs, many ".." segments, a long host: each is parsed in linear time.
  std::string ats = "https://" + std::string(300000, '@') + "u:p@h/";
  auto a = u::parse(ats);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->username(), [] { std::string s; for (int i = 0; i < 300000; ++i) s += "%40"; return s + "u"; }());
  EXPECT_EQ(a->password(), "p");
  auto creds = u::parse("https://a@b:c@d@h/");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->username(), "a%40b");
  EXPECT_EQ(creds->password(), "c%40d");

  std::string dots = "https://h/";
  for (int i = 0; i < 100000; ++i) dots += "segment/";
  for (int i = 0; i < 100000; ++i) dots += "../";
  auto b = u::parse(dots + "x");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->href(), "https://h/x");

  std::string host = "https://" + std::string(200000, 'a') + ".example/";
  auto c = u::parse(host);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hostname().size(), 200000u + 8);
}

TEST(UrlParse, DomainToAscii) {
  EXPECT_EQ(u::domain_to_ascii("Mirvale.Example"), "mirvale.example");
  EXPECT_EQ(u::domain_to_ascii("bücher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(u::domain_to_ascii("xn--bcher-kva.example"), "xn--bcher-kva.example");
  EXPECT_EQ(u::domain_to_ascii("a..b"), "a..b");                // VerifyDnsLength=false
  EXPECT_EQ(u::domain_to_ascii("-x-.example"), "-x-.example");  // CheckHyphens=false
  // ASCII domains without "xn--" labels are only lower-cased; with one, they are checked.
  EXPECT_EQ(u::domain_to_ascii("A-XN--.Example"), "a-xn--.example");
  EXPECT_EQ(u::domain_to_ascii("XN--"), std::nullopt);
  EXPECT_EQ(u::domain_to_ascii("xn--pokxncvks.example"), std::nullopt);
  EXPECT_EQ(u::domain_to_ascii("XN--BCHER-KVA.Example"), "xn--bcher-kva.example");
  // Beside non-ASCII labels, "xn--" labels are checked (UTS 46 revision 31 and later).
  EXPECT_EQ(u::domain_to_ascii("xn--.b\u00fccher"), std::nullopt);
  EXPECT_EQ(u::domain_to_ascii("xn--abc-.b\u00fccher"), std::nullopt);  // decodes to ASCII only
  EXPECT_EQ(u::domain_to_ascii("xn--pokxncvks.b\u00fccher"), std::nullopt);  // not in mapped form
  EXPECT_EQ(u::domain_to_ascii("xn--bcher-kva.b\u00fccher"), "xn--bcher-kva.xn--bcher-kva");
  EXPECT_EQ(u::domain_to_ascii("a%b"), std::nullopt);            // forbidden domain code point
  EXPECT_EQ(u::domain_to_ascii("\xc2\xad"), std::nullopt);       // maps to the empty string
  EXPECT_EQ(u::domain_to_ascii("x\xff"), std::nullopt);
}

TEST(UrlParse, FormUrlencoded) {
  auto list = u::parse_form_urlencoded("a=1&b=x+y%20z&&c&=d&e=%zz&f=%C3%A9&g=%FF");
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[1], (std::pair<std::string, std::string>{"b", "x y z"}));
  EXPECT_EQ(list[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(list[3], (std::pair<std::string, std::string>{"", "d"}));
  EXPECT_EQ(list[4].second, "%zz");
  EXPECT_EQ(list[5].second, "\xc3\xa9");
  EXPECT_EQ(list[6].second, "\xef\xbf\xbd");
  EXPECT_EQ(u::serialize_form_urlencoded({{"a b", "*-._~!"}, {"é", ""}}), "a+b=*-._%7E%21&%C3%A9=");
}
