// The release policy: its validation in order, the strict decoding, product
// versions, and which redirect targets a package download may follow.
#include "packages/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dravix/release_hosts.h"

namespace {

using packages::RustDeskRelease;

// Hosts come from the shared host list; the asset hosts are refused in the policy URL but allowed
// as redirect targets.
const std::string kRelease(dravix::release_hosts::kReleaseHost);
const std::string kAsset1(dravix::release_hosts::kAssetHosts[0]);
const std::string kAsset2(dravix::release_hosts::kAssetHosts[1]);
const std::string kAsset3(dravix::release_hosts::kAssetHosts[2]);

// 64 lowercase hex digits, the shape the digest check accepts.
const std::string kSha(64, 'a');
// 40 lowercase hex digits, the thumbprint shape the publisher check accepts.
const std::string kPublisher = "0123456789abcdef0123456789abcdef01234567";

RustDeskRelease releaseFor(const std::string& version) {
  RustDeskRelease r;
  r.Version = version;
  r.InstalledVersion = version + ".68";
  r.ProductVersion = version + ".0";
  r.URL = "https://" + kRelease + "/rustdesk/rustdesk/releases/download/" + version + "/rustdesk-" +
          version + "-x86_64.exe";
  r.Size = 26211184;
  r.SHA256 = kSha;
  r.Publisher = kPublisher;
  return r;
}

// A null error becomes "ok", so passing and failing cases compare as one string.
std::string textOf(const base::Error& err) { return err ? err.text() : "ok"; }

TEST(ReleaseValidate, EachCheckInOrder) {
  using Change = std::function<void(RustDeskRelease&)>;
  const std::string base = "https://" + kRelease + "/rustdesk/rustdesk/releases/download/1.5.1/";
  struct Case {
    const char* what;
    Change change;
    std::string want;
  };
  const std::string unsupported = packages::kUnsupportedReleaseVersion;
  const std::string mismatch = packages::kReleaseVersionMismatch;
  const std::string asset = packages::kInvalidOfficialReleaseAsset;
  const std::string digest = packages::kInvalidReleaseDigest;
  // Versions change the URL with them, so only the version check can fail.
  auto version = [](std::string v) { return [v](RustDeskRelease& r) { r = releaseFor(v); }; };
  // Accepted versions have exactly three decimal parts without sign, space or leading zero; minor
  // and patch stay within 65535, and a minor below 5 or a major of 2 is refused.
  const std::vector<Case> cases = {
      {"valid", [](RustDeskRelease&) {}, "ok"},
      {"1.5.0", version("1.5.0"), "ok"},
      {"1.65535.65535", version("1.65535.65535"), "ok"},
      {"leading zero 1.05.1", version("1.05.1"), unsupported},
      {"leading zero 01.5.1", version("01.5.1"), unsupported},
      {"minor below 5", version("1.4.9"), unsupported},
      {"major 2", version("2.0.0"), unsupported},
      {"two numbers", version("1.5"), unsupported},
      {"four numbers", version("1.5.1.0"), unsupported},
      {"minor too large", version("1.65536.0"), unsupported},
      {"patch too large", version("1.5.65536"), unsupported},
      {"sign", version("1.+5.1"), unsupported},
      {"negative", version("1.5.-1"), unsupported},
      {"space", version("1.5.1 "), unsupported},
      {"empty part", version("1..1"), unsupported},
      {"empty", version(""), unsupported},
      {"product three parts", [](auto& r) { r.ProductVersion = "1.5.1"; }, mismatch},
      {"product 65536", [](auto& r) { r.ProductVersion = "1.5.1.65536"; }, mismatch},
      {"product letter", [](auto& r) { r.ProductVersion = "1.5.1.x"; }, mismatch},
      {"product other patch", [](auto& r) { r.ProductVersion = "1.5.2.0"; }, mismatch},
      {"installed other minor", [](auto& r) { r.InstalledVersion = "1.6.1.68"; }, mismatch},
      {"installed empty", [](auto& r) { r.InstalledVersion = ""; }, mismatch},
      {"installed leading zero ok", [](auto& r) { r.InstalledVersion = "1.5.01.68"; }, "ok"},
      {"http", [&](auto& r) { r.URL = "http" + r.URL.substr(5); }, asset},
      {"other owner",
       [&](auto& r) {
         // The URL must name the exact owner, repository, version and x86_64 asset, over https and
         // without a port or query; a size outside 1..150000000 is reported under the same asset
         // text.
         r.URL = "https://" + kRelease +
                 "/someone/rustdesk/releases/download/1.5.1/rustdesk-1.5.1-x86_64.exe";
       },
       asset},
      {"other repository",
       [&](auto& r) {
         r.URL = "https://" + kRelease +
                 "/rustdesk/other/releases/download/1.5.1/rustdesk-1.5.1-x86_64.exe";
       },
       asset},
      {"x86 asset", [&](auto& r) { r.URL = base + "rustdesk-1.5.1-x86.exe"; }, asset},
      {"other version in name", [&](auto& r) { r.URL = base + "rustdesk-1.5.2-x86_64.exe"; },
       asset},
      {"asset host", [&](auto& r) { r.URL.replace(8, kRelease.size(), kAsset1); }, asset},
      {"host in upper case",
       [&](auto& r) {
         std::string upper = kRelease;
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         r.URL.replace(8, kRelease.size(), upper);
       },
       asset},
      {"port 443 written", [&](auto& r) { r.URL.insert(8 + kRelease.size(), ":443"); }, asset},
      {"query", [](auto& r) { r.URL += "?x=1"; }, asset},
      {"size 0", [](auto& r) { r.Size = 0; }, asset},
      {"size negative", [](auto& r) { r.Size = -1; }, asset},
      {"size 150000001", [](auto& r) { r.Size = 150000001; }, asset},
      {"size 1", [](auto& r) { r.Size = 1; }, "ok"},
      {"size 150000000", [](auto& r) { r.Size = 150000000; }, "ok"},
      {"digest upper case", [](auto& r) { r.SHA256 = std::string(64, 'A'); }, digest},
      {"digest 62 digits", [](auto& r) { r.SHA256 = std::string(62, 'a'); }, digest},
      {"digest 66 digits", [](auto& r) { r.SHA256 = std::string(66, 'a'); }, digest},
      {"digest not hex", [](auto& r) { r.SHA256 = std::string(63, 'a') + "g"; }, digest},
      {"digest empty", [](auto& r) { r.SHA256 = ""; }, digest},
      {"publisher upper case",
       [](auto& r) {
         // Publisher faults share the digest error text; the pin must be 40 lowercase hex digits,
         // so a 64-digit value is refused too.
         r.Publisher[0] = 'A';
         r.Publisher[10] = 'A';
       },
       digest},
      {"publisher 38 digits", [](auto& r) { r.Publisher.resize(38); }, digest},
      {"publisher of 32 bytes", [](auto& r) { r.Publisher = kSha; }, digest},
      // The first failing check decides.
      {"bad version and digest",
       [](auto& r) {
         // These pairs show the order: version, then product and installed versions, then URL and
         // size, then digest and publisher.
         r.Version = "1.4.0";
         r.SHA256 = "";
       },
       unsupported},
      {"bad product version and URL",
       [](auto& r) {
         r.ProductVersion = "1.5.1";
         r.URL = "";
       },
       mismatch},
      {"bad URL and digest",
       [](auto& r) {
         r.Size = 0;
         r.Publisher = "";
       },
       asset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh, valid 1.5.1 record.
    RustDeskRelease r = releaseFor("1.5.1");
    c.change(r);
    EXPECT_EQ(textOf(packages::validate(r)), c.want);
  }
}

TEST(ReleaseDecode, StrictObjectOnly) {
  const std::string good =
      R"({"version":"1.5.1","installed_version":"1.5.1.68","product_version":"1.5.1.0",)"
      R"("url":")" +
      releaseFor("1.5.1").URL + R"(","size":26211184,"sha256":")" + kSha + R"(","publisher":")" +
      kPublisher + R"("})";
  RustDeskRelease r;
  // unmarshalRelease returns a null error on success, hence ASSERT_FALSE.
  ASSERT_FALSE(packages::unmarshalRelease(good, r));
  // Each snake_case key fills the matching field, e.g. installed_version fills InstalledVersion.
  EXPECT_EQ(r, releaseFor("1.5.1"));
  EXPECT_FALSE(packages::validate(r));

  // Writing gives every key, in the record's order, and reads back the same.
  auto written = base::json::encode(r);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, good);

  struct Case {
    const char* what;
    std::string text;
    std::string error;  // the strict command reader's text; empty: any refusal
  };
  // The object's inside without its braces, so cases can add keys to the same object.
  const std::string body = good.substr(1, good.size() - 2);
  // In "key in other case", body starts with the quote, so substr(2) drops the quote and the 'v',
  // and the key becomes "Version".
  const std::vector<Case> refused = {
      {"duplicate key", "{" + body + R"(,"size":1})", "duplicate command field"},
      {"unknown key", "{" + body + R"(,"extra":1})", ""},
      {"key in other case", "{" + body.substr(0, 1) + "V" + body.substr(2) + "}", ""},
      {"trailing data", good + "{}", "trailing command data"},
      {"array", "[" + good + "]", "command must be an object"},
      {"size as text", R"({"size":"26211184"})", ""},
      {"size with fraction", R"({"size":1.5})", ""},
      {"not JSON", "version=1.5.1", "command must be an object"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    RustDeskRelease out;
    const base::Error err = packages::unmarshalRelease(c.text, out);
    EXPECT_TRUE(err);
    if (!c.error.empty()) {
      EXPECT_EQ(err.text(), c.error);
    }
  }

  // A missing key decodes to an empty field, which validation refuses.
  RustDeskRelease partial;
  ASSERT_FALSE(packages::unmarshalRelease(R"({"version":"1.5.1"})", partial));
  EXPECT_EQ(partial.Version, "1.5.1");
  // Version 1.5.1 passes the first check, so the empty product and installed versions make the
  // refusal a version mismatch.
  EXPECT_EQ(textOf(packages::validate(partial)), packages::kReleaseVersionMismatch);
}

TEST(ReleaseProductVersion, Parses) {
  struct Case {
    const char* text;
    std::optional<std::array<uint16_t, 4>> want;
  };
  // Four decimal parts within 65535 are required; leading zeros pass in 00001, but 000000 is
  // refused even though its value is 0, as are signs, spaces, empty parts and non-ASCII digits.
  const Case cases[] = {
      {"1.5.1.0", std::array<uint16_t, 4>{1, 5, 1, 0}},
      {"65535.65535.65535.65535", std::array<uint16_t, 4>{65535, 65535, 65535, 65535}},
      {"00001.0.00.7", std::array<uint16_t, 4>{1, 0, 0, 7}},
      {"1.5.1", std::nullopt},
      {"1.5.1.0.0", std::nullopt},
      {"1.5.1.65536", std::nullopt},
      {"1.5.1.000000", std::nullopt},
      {"1.5.1.x", std::nullopt},
      {"1.5..0", std::nullopt},
      {"1.5.1.", std::nullopt},
      {"1.5.1.+1", std::nullopt},
      {"1.5.1.-0", std::nullopt},
      {"1.5.1. 1", std::nullopt},
      {"", std::nullopt},
      {"\xd9\xa1.5.1.0", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(packages::parseProductVersion(c.text), c.want);
  }
}

TEST(ReleaseRedirects, AllowedTargets) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // Allowed are https, in any letter case, to the release host or an asset host, with at most an
  // explicit :443; a fragment (even an empty one), user information, another port or scheme, a
  // missing authority, and any host differing in case, prefix or suffix are refused. Unlike the
  // policy URL, an explicit :443 and a query are accepted here.
  const std::vector<Case> cases = {
      {"https://" + kRelease + "/a", true},
      {"https://" + kAsset1 + "/a/b?x=1&y=2", true},
      {"https://" + kAsset2 + ":443/a", true},
      {"https://" + kAsset3, true},
      {"HTTPS://" + kAsset3 + "/a", true},  // schemes ignore case
      {"http://" + kAsset1 + "/a", false},
      {"https://" + kAsset1 + ":8443/a", false},
      {"https://" + kAsset1 + ":0443/a", false},
      {"https://" + kAsset1 + "/a#part", false},
      {"https://" + kAsset1 + "/a#", false},
      {"https://user@" + kAsset1 + "/a", false},
      {"https://user:pw@" + kAsset1 + "/a", false},
      {"https:" + kAsset1 + "/a", false},  // opaque
      {"https:/" + kAsset1 + "/a", false},
      {"//" + kAsset1 + "/a", false},
      {"/a", false},
      {"https://foreign.example.test/a", false},
      {"https://sub." + kAsset1 + "/a", false},
      {"https://" + kAsset1 + ".example.test/a", false},
      {"https://" + std::string(1, static_cast<char>(std::toupper(kAsset1[0]))) +
           kAsset1.substr(1) + "/a",
       false},  // host names compare case-sensitively
      {"https://[::1]/a", false},
      {"ftp://" + kAsset1 + "/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(packages::allowedPackageURL(c.url), c.allowed);
  }
}

TEST(ReleaseRedirects, AtMostFourHops) {
  const std::string good = "https://" + kAsset1 + "/a";
  // With requests from 1 to 4 an approved target passes; at 5, 6 or 100 it is refused with the
  // same text a foreign host gets.
  for (std::size_t requests = 1; requests <= 4; ++requests) {
    SCOPED_TRACE(requests);
    EXPECT_FALSE(packages::packageRedirect(good, requests));
  }
  for (std::size_t requests : {5u, 6u, 100u}) {
    SCOPED_TRACE(requests);
    EXPECT_EQ(textOf(packages::packageRedirect(good, requests)),
              packages::kUnapprovedPackageRedirect);
  }
  // A foreign host is refused even on the first request.
  EXPECT_EQ(textOf(packages::packageRedirect("https://foreign.example.test/a", 1)),
            packages::kUnapprovedPackageRedirect);
}

}  // namespace
