#include "core/url.hpp"
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/url_messages.hpp"

namespace {

using zdz::url::HostKind;

struct Normalised {
  std::string_view input;
  std::string_view href;
};

struct Refused {
  std::string_view input;
  std::string_view sentence;
};

// Each accepted address is written in its normal form, and that form reads back as
// itself (a second pass must change nothing).
void expect_normalised(const Normalised& c) {
  SCOPED_TRACE(std::string(c.input));
  const auto parsed = zdz::url::parse(c.input);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->href(), c.href);
  const auto again = zdz::url::parse(parsed->href());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->href(), c.href);
}

void expect_refused(const Refused& c) {
  SCOPED_TRACE(std::string(c.input));
  const auto parsed = zdz::url::parse(c.input);
  ASSERT_FALSE(parsed) << parsed->href();
  EXPECT_EQ(parsed.error(), c.sentence);
}

TEST(ExternalLink, OnlyHttpsIsHandedOnInNormalisedForm) {
  const struct {
    std::string_view input;
    std::string_view target;
  } accepted[] = {
      {"HTTPS://Example.COM/some path", "https://example.com/some%20path"},
      {"https://example.com", "https://example.com/"},
      {"  https://example.com:443/a/../b?q=1 2#top\n", "https://example.com/b?q=1%202#top"},
      {"https://user:secret@example.com:8443/", "https://user:secret@example.com:8443/"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(std::string(c.input));
    const auto target = zdz::url::external_link_target(c.input);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(*target, c.target);
  }

  const Refused refused[] = {
      {"http://example.com/", zdz::url::kOnlyHttpsExternal},
      {"HTTP://example.com/", zdz::url::kOnlyHttpsExternal},
      {"mailto:someone@example.com", zdz::url::kOnlyHttpsExternal},
      {"file:///C:/Windows/notepad.exe", zdz::url::kOnlyHttpsExternal},
      {"javascript:alert(1)", zdz::url::kOnlyHttpsExternal},
      {"wss://example.com/", zdz::url::kOnlyHttpsExternal},
      {"https://", zdz::url::kEmptyHost},
      {"example.com", zdz::url::kRelativeUrlWithoutBase},
      {"www.example.com/page", zdz::url::kRelativeUrlWithoutBase},
      {"", zdz::url::kRelativeUrlWithoutBase},
      {"https://example.com:99999/", zdz::url::kInvalidPort},
      {"https://exa mple.com/", zdz::url::kInvalidDomainCharacter},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.input));
    const auto target = zdz::url::external_link_target(c.input);
    ASSERT_FALSE(target) << *target;
    EXPECT_EQ(target.error(), c.sentence);
  }
}

TEST(UrlParse, SchemeHostAndPortAreNormalised) {
  const Normalised cases[] = {
      {"HTTP://EXAMPLE.com/", "http://example.com/"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"ws://h:80/", "ws://h/"},
      {"wss://h:443/", "wss://h/"},
      {"ftp://h:21/", "ftp://h/"},
      {"foo://h:80/", "foo://h:80/"},
      {"https://example.com:/", "https://example.com/"},
      {"https://h:65535/", "https://h:65535/"},
      {"http:example.com/", "http://example.com/"},
      {"http:///example.com/", "http://example.com/"},
      {"http:\\\\example.com\\a", "http://example.com/a"},
      {" \t\x01https://ex\nam\tple.com/\r\n \x1f", "https://example.com/"},
      {"http://user@h/", "http://user@h/"},
      {"http://:pass@h/", "http://:pass@h/"},
      {"http://:@h/", "http://h/"},
      {"http://us er:pa:ss@h/", "http://us%20er:pa%3Ass@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://ü:ß@h/", "http://%C3%BC:%C3%9F@h/"},
      {"http://Bücher.example/", "http://xn--bcher-kva.example/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://ＧＯ.com/", "http://go.com/"},
      {"http://www.foo。bar.com/", "http://www.foo.bar.com/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://./", "http://./"},
  };
  for (const auto& c : cases) expect_normalised(c);
}

TEST(UrlParse, PathQueryAndFragmentAreEncodedBySet) {
  const Normalised cases[] = {
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a/.%2e/b/%2E", "http://h/b/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/...", "http://h/a/..."},
      {"http://h/a\\b/..\\c", "http://h/a/c"},
      {"foo://h/a\\b", "foo://h/a\\b"},
      {"http://h/a b\"<>`{}^|", "http://h/a%20b%22%3C%3E%60%7B%7D^|"},
      {"http://h/é/%zz/%41", "http://h/%C3%A9/%zz/%41"},
      {"http://h/?q=a b'\"<>`#", "http://h/?q=a%20b%27%22%3C%3E`#"},
      {"foo://h/?'", "foo://h/?'"},
      {"http://h/#a b\"<>`é", "http://h/#a%20b%22%3C%3E%60%C3%A9"},
      {"http://h/#x#y?", "http://h/#x#y?"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p#", "http://h/p#"},
      {"http://h?a", "http://h/?a"},
      {"http://h/\x7f\x01x", "http://h/%7F%01x"},
      {"http://h/\xff", "http://h/%EF%BF%BD"},
  };
  for (const auto& c : cases) expect_normalised(c);
}

TEST(UrlParse, NonSpecialAndFileUrls) {
  const Normalised cases[] = {
      {"mailto:Someone@Example.COM", "mailto:Someone@Example.COM"},
      {"foo:bar baz", "foo:bar baz"},
      {"data:text/plain,a\x01"
       "b",
       "data:text/plain,a%01b"},
      {"foo:", "foo:"},
      {"foo://", "foo://"},
      {"foo://H/x", "foo://H/x"},
      {"foo://ex%41/", "foo://ex%41/"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:/.//not-a-host/", "foo:/.//not-a-host/"},
      {"foo://h", "foo://h"},
      {"file:", "file:///"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://localhost/x", "file:///x"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://Server/share", "file://server/share"},
      {"file://C|/x", "file:///C:/x"},
      {"file:c:\\foo\\bar", "file:///c:/foo/bar"},
      {"file:///C:/x/../../..", "file:///C:/"},
      {"file:///x/../../C:/", "file:///C:/"},
  };
  for (const auto& c : cases) expect_normalised(c);
}

TEST(UrlParse, Ipv4HostsInEveryNumericForm) {
  const struct {
    std::string_view input;
    std::string_view host;
    std::uint32_t value;
  } cases[] = {
      {"http://127.0.0.1/", "127.0.0.1", 0x7F000001},
      {"http://0x7f.1/", "127.0.0.1", 0x7F000001},
      {"http://0X7F.0.0.1/", "127.0.0.1", 0x7F000001},
      {"http://0177.0.0.01/", "127.0.0.1", 0x7F000001},
      {"http://2130706433/", "127.0.0.1", 0x7F000001},
      {"http://127.1/", "127.0.0.1", 0x7F000001},
      {"http://192.168.65535/", "192.168.255.255", 0xC0A8FFFF},
      {"http://1.2.3.4./", "1.2.3.4", 0x01020304},
      {"http://4294967295/", "255.255.255.255", 0xFFFFFFFF},
      {"http://0x/", "0.0.0.0", 0},
      {"http://0x.0x.0/", "0.0.0.0", 0},
      {"http://1.0x100/", "1.0.1.0", 0x01000100},
      {"http://%30%78%37%66.1/", "127.0.0.1", 0x7F000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto parsed = zdz::url::parse(c.input);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->host);
    EXPECT_EQ(parsed->host->kind, HostKind::kIpv4);
    EXPECT_EQ(parsed->host->text, c.host);
    EXPECT_EQ(parsed->host->ipv4, c.value);
  }
  // Names that merely hold digits stay names.
  for (const std::string_view name : {"http://1.2.3.a/", "http://0x1g/", "http://a.1b/"}) {
    const auto parsed = zdz::url::parse(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->host->kind, HostKind::kDomain) << name;
  }
}

TEST(UrlParse, Ipv6HostsAreCompressedOnce) {
  const struct {
    std::string_view input;
    std::string_view host;
  } cases[] = {
      {"http://[::1]/", "[::1]"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "[::1]"},
      {"http://[::]/", "[::]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[0:1:0:1:0:1:0:1]/", "[0:1:0:1:0:1:0:1]"},
      {"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
      {"http://[1::]/", "[1::]"},
      {"http://[0001:0:00:000:1::]/", "[1::1:0:0:0]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[::127.0.0.1]/", "[::7f00:1]"},
      {"foo://[::1]/", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto parsed = zdz::url::parse(c.input);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host->kind, HostKind::kIpv6);
    EXPECT_EQ(parsed->host->text, c.host);
  }
  const auto loopback = zdz::url::parse("http://[::1]:8080/x");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->host->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(loopback->port, 8080);
  EXPECT_EQ(loopback->href(), "http://[::1]:8080/x");
}

TEST(UrlParse, RefusalsCarryTheParserSentence) {
  using namespace zdz::url;
  const Refused cases[] = {
      {"", kRelativeUrlWithoutBase},
      {"   ", kRelativeUrlWithoutBase},
      {"//example.com/", kRelativeUrlWithoutBase},
      {"/path", kRelativeUrlWithoutBase},
      {"1http://x/", kRelativeUrlWithoutBase},
      {"ht tp://x/", kRelativeUrlWithoutBase},
      {"localhost", kRelativeUrlWithoutBase},
      {"http:", kEmptyHost},
      {"http://", kEmptyHost},
      {"https:///", kEmptyHost},
      {"https://user@/", kEmptyHost},
      {"https://user:pw@", kEmptyHost},
      {"https://:443/", kEmptyHost},
      {"http://%C2%AD/", kEmptyHost},
      {"https://h:65536/", kInvalidPort},
      {"https://h:8a/", kInvalidPort},
      {"https://h:-1/", kInvalidPort},
      {"https://h:1:2/", kInvalidPort},
      {"https://h:99999999999999999999/", kInvalidPort},
      {"foo://h:x/", kInvalidPort},
      {"http://a b/", kInvalidDomainCharacter},
      {"http://a<b/", kInvalidDomainCharacter},
      {"http://a%25b/", kInvalidDomainCharacter},
      {"http://a%20b/", kInvalidDomainCharacter},
      {"http://a^b/", kInvalidDomainCharacter},
      {"http://a|b/", kInvalidDomainCharacter},
      {"http://a%00b/", kInvalidDomainCharacter},
      {"http://％４１.com/", kInvalidDomainCharacter},
      {"file://host:80/", kInvalidDomainCharacter},
      {"file://u@h/", kInvalidDomainCharacter},
      {"foo://a b/", kInvalidDomainCharacter},
      {"foo://a<b/", kInvalidDomainCharacter},
      {"http://256.0.0.1/", kInvalidIpv4Address},
      {"http://192.168.0.257/", kInvalidIpv4Address},
      {"http://1.2.3.4.5/", kInvalidIpv4Address},
      {"http://4294967296/", kInvalidIpv4Address},
      {"http://0x100000000/", kInvalidIpv4Address},
      {"http://99999999999999999999/", kInvalidIpv4Address},
      {"http://1.2.3.09/", kInvalidIpv4Address},
      {"http://foo.09/", kInvalidIpv4Address},
      {"http://1..2/", kInvalidIpv4Address},
      {"http://[::1/", kInvalidIpv6Address},
      {"http://[/", kInvalidIpv6Address},
      {"http://[]/", kInvalidIpv6Address},
      {"http://[:1]/", kInvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7]/", kInvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:8:9]/", kInvalidIpv6Address},
      {"http://[1::2::3]/", kInvalidIpv6Address},
      {"http://[1:]/", kInvalidIpv6Address},
      {"http://[12345::]/", kInvalidIpv6Address},
      {"http://[g::1]/", kInvalidIpv6Address},
      {"http://[::1.2.3]/", kInvalidIpv6Address},
      {"http://[::1.2.3.4.5]/", kInvalidIpv6Address},
      {"http://[::01.2.3.4]/", kInvalidIpv6Address},
      {"http://[::256.0.0.1]/", kInvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", kInvalidIpv6Address},
      {"http://[::1]x/", kInvalidIpv6Address},
      {"http://xn--a/", kInvalidInternationalDomainName},
      {"http://\xff/", kInvalidInternationalDomainName},
      {"http://a%ffb/", kInvalidInternationalDomainName},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST(UrlParse, RecordHoldsTheParts) {
  const auto parsed = zdz::url::parse("HTTPS://Us%65r:p@ss@Example.COM:8443/a/./b?x=1#frag");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_TRUE(parsed->is_special());
  EXPECT_EQ(parsed->username, "Us%65r");
  EXPECT_EQ(parsed->password, "p%40ss");
  EXPECT_EQ(parsed->hostname(), "example.com");
  EXPECT_EQ(parsed->host->kind, HostKind::kDomain);
  EXPECT_EQ(parsed->port, 8443);
  EXPECT_EQ(parsed->pathname(), "/a/b");
  EXPECT_EQ(parsed->query, "x=1");
  EXPECT_EQ(parsed->fragment, "frag");

  const auto opaque = zdz::url::parse("mailto:a@b?subject=hi");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_FALSE(opaque->host);
  EXPECT_EQ(opaque->pathname(), "a@b");
  EXPECT_EQ(opaque->query, "subject=hi");
  EXPECT_FALSE(opaque->fragment);

  EXPECT_EQ(zdz::url::default_port("https"), 443);
  EXPECT_EQ(zdz::url::default_port("file"), std::nullopt);
  EXPECT_FALSE(zdz::url::is_special_scheme("HTTPS"));  // schemes arrive lower-cased
}

}  // namespace

namespace {

// A signed request target must go out as written; the parsed form folds dot segments.
TEST(UrlPathAsWritten, KeepsDotSegmentsAndEncodesOnlyWhatCannotBeSent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://b.r2.test/bucket/a/../b.mp4?X-Amz-Signature=1", "/bucket/a/../b.mp4?X-Amz-Signature=1"},
      {"https://b.r2.test/b/./%2E%2e/c?x=1#frag", "/b/./%2E%2e/c?x=1"},
      {"https://b.r2.test:8443/k?a=%2F&b='q'", "/k?a=%2F&b='q'"},
      {"https://b.r2.test", "/"},
      {"https://b.r2.test?X-Amz-Signature=1", "/?X-Amz-Signature=1"},
      {"https://b.r2.test#only", "/"},
      {"  https://b.r2.test/a\tb/c\n?d=1 ", "/ab/c?d=1"},
      {"https:\\\\b.r2.test\\k\\..\\x", "/k/../x"},
      {"https:///b.r2.test/a b/\xc3\xa9\"<>?q= ^`{}", "/a%20b/%C3%A9%22%3C%3E?q=%20%5E%60%7B%7D"},
      {"HTTPS://user@b.r2.test/a/..", "/a/.."},
  };
  for (const auto& [input, target] : cases) {
    EXPECT_EQ(zdz::url::path_and_query_as_written(input), target) << input;
  }
}

}  // namespace
