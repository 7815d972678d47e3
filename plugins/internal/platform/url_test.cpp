#include "platform/url.hpp"

#include <gtest/gtest.h>

#include "platform/url_check.hpp"

namespace platform::url {
namespace {

TEST(UrlTest, ParseSplitsPartsAsWritten) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* user_info;  // nullptr: no "@"
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"http://us%40r:p%3Ass@Example.COM:8080/a/./b/../c?q=1&r=a+b%26c#frag", "http",
       "us%40r:p%3Ass", "Example.COM", "8080", "/a/./b/../c", "q=1&r=a+b%26c", "frag"},
      {"HTTPS://[::1]:8443", "https", nullptr, "[::1]", "8443", "", "", ""},
      {"http://[fe80::1%25eth0]/x", "http", nullptr, "[fe80::1%25eth0]", "", "/x", "", ""},
      {"http://127.1/", "http", nullptr, "127.1", "", "/", "", ""},
      {"http://h:/p", "http", nullptr, "h", "", "/p", "", ""},
      {"http://@h/", "http", "", "h", "", "/", "", ""},
      {"http:///x", "http", nullptr, "", "", "/x", "", ""},
      {"http:/x", "http", nullptr, "", "", "/x", "", ""},
      {"http://h/base/?x=1&from=5", "http", nullptr, "h", "", "/base/", "x=1&from=5", ""},
      {"http://h/p?q=%zz", "http", nullptr, "h", "", "/p", "q=%zz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<URL> u = Parse(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(c.scheme, u->scheme);
    if (c.user_info == nullptr) {
      EXPECT_FALSE(u->user_info.has_value());
    } else {
      EXPECT_EQ(c.user_info, u->user_info.value_or("<none>"));
    }
    EXPECT_EQ(c.host, u->host);
    EXPECT_EQ(c.port, u->port);
    EXPECT_EQ(c.path, u->path);
    EXPECT_EQ(c.query, u->raw_query);
    EXPECT_EQ(c.fragment, u->fragment);
  }
}

TEST(UrlTest, ParseRejectsMalformedText) {
  struct Case {
    const char* raw;
    const char* why;
  };
  const Case cases[] = {
      {"", "no scheme"},
      {"example.com/path", "no scheme"},
      {"1http://h/", "scheme must start with a letter"},
      {"http://a b/", "space in host"},
      {"http://h/a b", "space in path"},
      {"http://h/\x01", "control byte"},
      {"http://h/\x7f", "DEL"},
      {"http://h:8x/", "port not decimal"},
      {"http://h:99999/", "port out of range"},
      {"http://h/%zz", "malformed escape in path"},
      {"http://h/#%4", "malformed escape in fragment"},
      {"http://loc%61lhost/", "escape in host name"},
      {"http://[::1/", "unclosed IPv6 literal"},
      {"http://:80/", "port without host"},
      {"http://us:pw@/x", "user information without host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Result<URL> u = Parse(c.raw);
    ASSERT_FALSE(u.has_value()) << c.raw;
    if (std::string_view(c.raw).size() > 8) {
      EXPECT_EQ(std::string::npos, u.error().Message().find(c.raw)) << u.error().Message();
    }
  }
}

TEST(UrlTest, StringReassemblesAndRedactsPassword) {
  Result<URL> u = Parse("https://user:s3cret@Host.example:8443/a%20b/?q=1#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ("https://user:s3cret@Host.example:8443/a%20b/?q=1#f", u->String());
  EXPECT_EQ("https://user:xxxxx@Host.example:8443/a%20b/?q=1#f", u->Redacted());

  u->path = "/api/plugin/recordings/" + PathEscape("front door") + "/clip.mp4";
  u->raw_query.clear();
  u->fragment.clear();
  u->user_info.reset();
  EXPECT_EQ("https://Host.example:8443/api/plugin/recordings/front%20door/clip.mp4", u->String());
  EXPECT_EQ(u->String(), u->Redacted());
}

TEST(UrlTest, ResolveReference) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"http://a.test/x/y?q=1", "z", "http://a.test/x/z"},
      {"http://a.test/x/y", "../other?y=2", "http://a.test/other?y=2"},
      {"http://user:pw@a.test:81/x/y", "/r", "http://user:pw@a.test:81/r"},
      {"http://a.test/x", "https://b.test/p", "https://b.test/p"},
      {"http://a.test/x", "//b.test/p", "http://b.test/p"},
      {"http://a.test/x", "?only=query", "http://a.test/x?only=query"},
      {"http://a.test/x", "ftp://c.test/f", "ftp://c.test/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<std::string> got = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(c.want, *got);
  }
  EXPECT_FALSE(ResolveReference("http://a.test/", "http://bad host/").has_value());
}

TEST(UrlTest, Escaping) {
  struct Case {
    std::string in;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"front-door_1.2~x", "front-door_1.2~x", "front-door_1.2~x"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
      {"x=1&y+z;$@:,", "x%3D1%26y%2Bz%3B%24%40%3A%2C", "x%3D1%26y%2Bz%3B%24%40%3A%2C"},
      {"\xc3\xa9\x7f", "%C3%A9%7F", "%C3%A9%7F"},
      {std::string("nul\0", 4), "nul%00", "nul%00"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.path, PathEscape(c.in));
    EXPECT_EQ(c.query, QueryEscape(c.in));
    Result<std::string> back = QueryUnescape(QueryEscape(c.in));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(c.in, *back);
  }
  EXPECT_EQ("a b /\xff", QueryUnescape("a%20b+%2f%fF").value_or("<error>"));
  EXPECT_FALSE(QueryUnescape("%").has_value());
  EXPECT_FALSE(QueryUnescape("%4").has_value());
  EXPECT_FALSE(QueryUnescape("%g0").has_value());
}

TEST(UrlTest, QueryDecodesToListsAndEncodesWithSortedKeys) {
  Values v = ParseQuery("to=9&b=2&a=1&from=5&a=3&c&&=e&bad=%zz&x;y=1&sp=a+b%20c");
  const Values want = {
      {"", {"e"}},     {"a", {"1", "3"}}, {"b", {"2"}},  {"c", {""}},
      {"from", {"5"}}, {"sp", {"a b c"}}, {"to", {"9"}},
  };
  EXPECT_EQ(want, v);

  v["from"] = {"100"};
  v["to"] = {"900"};
  v.erase("");
  EXPECT_EQ("a=1&a=3&b=2&c=&from=100&sp=a+b+c&to=900", EncodeQuery(v));

  EXPECT_EQ("", EncodeQuery({}));
  // Byte order: upper case before lower case, UTF-8 after ASCII.
  EXPECT_EQ("B=1&a=2&%C3%A9=3", EncodeQuery({{"\xc3\xa9", {"3"}}, {"a", {"2"}}, {"B", {"1"}}}));
}

TEST(UrlCheckTest, HttpAndSecureDestination) {
  struct Case {
    const char* raw;
    bool http;
    bool secure;
  };
  const Case cases[] = {
      {"https://hooks.example.com/in", true, true},
      {"HTTPS://HOOKS.EXAMPLE.COM/in", true, true},
      {"https://10.0.0.5/in", true, true},
      {"HTTP://127.0.0.1:8080/", true, true},
      {"http://localhost/", true, true},
      {"http://LocalHost:9000/in", true, true},
      {"http://127.0.0.1/", true, true},
      {"http://127.255.3.4:80/", true, true},
      {"http://[::1]/", true, true},
      {"http://[::1]:8080/in", true, true},
      {"http://[::ffff:127.0.0.1]/", true, true},
      {"http://[::FFFF:7f00:1]:81/", true, true},
      {"  http://localhost/  ", true, true},
      {"http://user:pw@localhost/", true, true},
      {"http://example.com/", true, false},
      {"http://10.0.0.5/", true, false},
      {"http://128.0.0.1/", true, false},
      {"http://[::2]/", true, false},
      {"http://[::ffff:10.0.0.1]/", true, false},
      {"http://[::127.0.0.1]/", true, false},
      {"http://[fe80::1%25lo]/", true, false},
      {"http://localhost.localdomain/", true, false},
      {"http://localhost./", true, false},
      {"http://sub.localhost/", true, false},
      {"http://127.1/", true, false},
      {"http://2130706433/", true, false},
      {"http://0x7f.0.0.1/", true, false},
      {"http://127.000.000.001/", true, false},
      {"ftp://localhost/", false, false},
      {"ws://127.0.0.1/", false, false},
      {"mailto:hooks@example.com", false, false},
      {"http:/localhost/x", false, false},
      {"http:///x", false, false},
      {"https://", false, false},
      {"//localhost/x", false, false},
      {"localhost:8080", false, false},
      {"", false, false},
      {"http://a b/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(c.http, IsHTTPURL(c.raw));
    EXPECT_EQ(c.secure, IsSecureDestinationURL(c.raw));
  }
}

}  // namespace
}  // namespace platform::url
