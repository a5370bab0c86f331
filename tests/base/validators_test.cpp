/*
 * Table tests for text validators: checkTable passes each string to one predicate and compares the
 * boolean result. maskLongTokens is checked against the rewritten text it should produce. The
 * tables probe length limits from both sides, using the longest accepted string and one character
 * more. They also include empty strings, trailing newlines or spaces, and non-ASCII bytes.
 */
#include "base/validators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct Case {
  std::string text;
  bool ok;
};

// std::function lets both free predicates and the capturing URL lambda share this loop. The trace
// quotes the text so that leading or trailing white space shows in a failure.
void checkTable(const std::function<bool(std::string_view)>& f, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(f(c.text), c.ok);
  }
}

// A device ID must be exactly 36 characters of lower-case hex in 8-4-4-4-12 groups. The all-zero
// value is refused, but changing its last digit to 1 is accepted.
TEST(Validators, DeviceID) {
  checkTable(base::validDeviceID,
             {
                 {"0f8e2b7c-1d2a-4b3c-9d4e-5f60718293a4", true},
                 {"00000000-0000-0000-0000-000000000000", false},  // the nil UUID
                 {"00000000-0000-0000-0000-000000000001", true},
                 {"0F8E2B7C-1D2A-4B3C-9D4E-5F60718293A4", false},  // upper case
                 {"0f8e2b7c-1d2a-4b3c-9d4e-5f60718293a", false},   // 35 characters
                 {"0f8e2b7c-1d2a-4b3c-9d4e-5f60718293a4a", false},
                 {"0f8e2b7c1d2a-4b3c-9d4e-5f60718293a4-", false},  // hyphen moved
                 {"0f8e2b7c-1d2a-4b3c-9d4e-5f60718293g4", false},
                 {"{0f8e2b7c-1d2a-4b3c-9d4e-5f60718293a4}", false},
                 {"0f8e2b7c-1d2a-4b3c-9d4e-5f60718293a4\n", false},
                 {"0f8e2b7c-1d2a-4b3c-9d4e-5f6071829\xef\xbc\x93", false},  // full-width 3
                 {"", false},
             });
}

TEST(Validators, ExePathComponent) {
  // The name must start with an ASCII letter or digit, followed by letters, digits, spaces, '.',
  // '-' or '_'. max80 is 1 + 79 = 80 characters, the most allowed. Separators, ':', tabs and
  // non-ASCII bytes are refused, but a trailing '.' is accepted.
  const std::string max80 = "A" + std::string(79, 'b');
  checkTable(base::validExePathComponent, {
                                              {"a", true},
                                              {"7", true},
                                              {"Program Files", true},
                                              {"my-app_1.2 x", true},
                                              {"a.", true},
                                              {max80, true},
                                              {max80 + "c", false},
                                              {"", false},
                                              {" a", false},
                                              {".hidden", false},
                                              {"-a", false},
                                              {"_a", false},
                                              {"a/b", false},
                                              {"a\\b", false},
                                              {"a:b", false},
                                              {"a\tb", false},
                                              {"a\n", false},
                                              {"caf\xc3\xa9", false},
                                          });
}

TEST(Validators, ExeSwitch) {
  // A switch is '/' or '-', then a letter, then letters, digits, '_' or '-'. max33 is 2 + 31 = 33
  // characters, the limit. '=', ':', a trailing space and a leading backslash are refused.
  const std::string max33 = "/a" + std::string(31, 'Z');
  checkTable(base::validExeSwitch, {
                                       {"/S", true},
                                       {"-q", true},
                                       {"/quiet", true},
                                       {"--x", false},  // the second character must be a letter
                                       {"-silent_mode-2", true},
                                       {max33, true},
                                       {max33 + "a", false},
                                       {"/", false},
                                       {"/1", false},
                                       {"S", false},
                                       {"\\S", false},
                                       {"/S=1", false},
                                       {"/S ", false},
                                       {"/S\n", false},
                                       {"/D:path", false},
                                       {"-\xc3\xa9", false},
                                       {"", false},
                                   });
}

// Two to four dot-separated runs of ASCII digits. Leading zeros and a 30-digit part pass, so a
// part is not limited to a 64-bit value. Empty parts, signs, letters and surrounding white space
// fail.
TEST(Validators, DottedVersion) {
  checkTable(base::validDottedVersion, {
                                           {"1.2", true},
                                           {"1.5.1", true},
                                           {"1.5.1.68", true},
                                           {"01.002", true},
                                           {"123456789012345678901234567890.0", true},
                                           {"1", false},
                                           {"1.2.3.4.5", false},
                                           {"1..2", false},
                                           {".1.2", false},
                                           {"1.2.", false},
                                           {"v1.2", false},
                                           {"1.2a", false},
                                           {"1.-2", false},
                                           {"1.2\n", false},
                                           {" 1.2", false},
                                           {"\xef\xbc\x91.2", false},
                                           {"", false},
                                       });
}

// The empty string counts as white space. The six ASCII white-space bytes pass, but NUL and the
// two-byte no-break space do not.
TEST(Validators, OnlyWhiteSpace) {
  checkTable(base::onlyWhiteSpace, {
                                       {"", true},
                                       {" \t\n\v\f\r", true},
                                       {"\r\n", true},
                                       {" x ", false},
                                       {std::string("\0", 1), false},
                                       {"\xc2\xa0", false},  // no-break space is not ASCII
                                   });
}

// Matches CON, PRN, AUX and NUL, and COM or LPT followed by a single digit 0-9. The name may stand
// alone or be followed by '.' and anything. Only upper case matches. Two digits, no digit, a
// letter after the name, or trailing white space means no match.
TEST(Validators, ReservedDeviceComponentIsCaseSensitive) {
  checkTable(base::isReservedDeviceComponent, {
                                                  {"CON", true},
                                                  {"CON.txt", true},
                                                  {"NUL.", true},
                                                  {"PRN", true},
                                                  {"AUX.x.y", true},
                                                  {"COM0", true},
                                                  {"LPT9.log", true},
                                                  {"con", false},
                                                  {"Con.txt", false},
                                                  {"CONX", false},
                                                  {"COM", false},
                                                  {"COM10", false},
                                                  {"LPT", false},
                                                  {"LPTA", false},
                                                  {"CON\n", false},
                                                  {"AUX ", false},
                                                  {"xCON", false},
                                                  {"", false},
                                              });
}

// Unlike device IDs, product codes need braces, accept upper, lower or mixed case hex, and allow
// the all-zero GUID. Group lengths are fixed at 8-4-4-4-12, and nothing may surround the braces.
TEST(Validators, MsiProductCode) {
  checkTable(base::validMsiProductCode, {
                                            {"{12345678-ABCD-ef01-2345-6789abcdef01}", true},
                                            {"{00000000-0000-0000-0000-000000000000}", true},
                                            {"12345678-ABCD-ef01-2345-6789abcdef01", false},
                                            {"{12345678-ABCD-ef01-2345-6789abcdef01", false},
                                            {"{12345678-ABCD-ef01-2345-6789abcdef01}}", false},
                                            {"{12345678-ABCD-ef01-2345-6789abcdef0g}", false},
                                            {"{12345678-ABCD-ef01-2345-6789abcdef0}", false},
                                            {"{12345678-ABCD-ef01-23456-789abcdef01}", false},
                                            {"{12345678-ABCD-ef01-2345-6789abcdef01}\n", false},
                                            {"({12345678-ABCD-ef01-2345-6789abcdef01})", false},
                                            {"", false},
                                        });
}

TEST(Validators, MsiDownloadURL) {
  const std::string host = "releases.example.net";
  const std::string base = "https://" + host + "/";
  auto valid = [&](std::string_view url) { return base::validMsiDownloadURL(url, host); };
  // The longest accepted address is 512 characters.
  const std::string prefix = base + "o/r/releases/download/1.2/";
  // prefix is 8 + 20 + 1 + 26 = 55 characters, so 453 'f's plus ".msi" make 512; the refused case
  // below uses 454 for 513.
  const std::string at512 = prefix + std::string(512 - prefix.size() - 4, 'f') + ".msi";
  ASSERT_EQ(at512.size(), 512u);
  // The owner allows letters, digits, '-' and '_' but no '.'. The repository may contain '.' but
  // may not start with '.' or '-'. The tag is an optional lower-case 'v' and a two-to-four-part
  // version. The file name needs at least one character before ".msi", so "..msi" passes and
  // ".msi" fails. Spaces, percent escapes, queries, subfolders and non-ASCII are refused.
  checkTable(valid,
             {
                 {base + "owner/repo/releases/download/v1.2.3/app-1.2.3_x64.msi", true},
                 {base + "owner/repo/releases/download/1.2/app.msi", true},
                 {base + "a-b_c/_r.e-p/releases/download/1.2.3.4/a.msi", true},
                 {base + "o/r/releases/download/v01.02/..msi", true},
                 {at512, true},
                 {prefix + std::string(512 - prefix.size() - 3, 'f') + ".msi", false},  // 513
                 {"http://" + host + "/o/r/releases/download/1.2/a.msi", false},
                 {"HTTPS://" + host + "/o/r/releases/download/1.2/a.msi", false},
                 {"https://RELEASES.example.net/o/r/releases/download/1.2/a.msi", false},
                 {"https://" + host + ".evil/o/r/releases/download/1.2/a.msi", false},
                 {"https://" + host + ":443/o/r/releases/download/1.2/a.msi", false},
                 {"https://user@" + host + "/o/r/releases/download/1.2/a.msi", false},
                 {base + "/r/releases/download/1.2/a.msi", false},     // no owner
                 {base + "o.x/r/releases/download/1.2/a.msi", false},  // "." in owner
                 {base + "o//releases/download/1.2/a.msi", false},     // no repository
                 {base + "o/.r/releases/download/1.2/a.msi", false},
                 {base + "o/-r/releases/download/1.2/a.msi", false},
                 {base + "o/r/x/releases/download/1.2/a.msi", false},
                 {base + "o/r/releases/download/vv1.2/a.msi", false},
                 {base + "o/r/releases/download/V1.2/a.msi", false},
                 {base + "o/r/releases/download/v1/a.msi", false},
                 {base + "o/r/releases/download/1.2.3.4.5/a.msi", false},
                 {base + "o/r/releases/download/1.2/.msi", false},
                 {base + "o/r/releases/download/1.2/a.MSI", false},
                 {base + "o/r/releases/download/1.2/a.msi\n", false},
                 {base + "o/r/releases/download/1.2/a.msi?x=1", false},
                 {base + "o/r/releases/download/1.2/a.msi.exe", false},
                 {base + "o/r/releases/download/1.2/a b.msi", false},
                 {base + "o/r/releases/download/1.2/%2e.msi", false},
                 {base + "o/r/releases/download/1.2/x/a.msi", false},
                 {base + "o/r/releases/download/1.2/caf\xc3\xa9.msi", false},
                 {base + "o/r/releases/download/1.2/", false},
                 {"", false},
             });
}

TEST(Validators, SensitiveWords) {
  // Matching ignores case, including folding beyond ASCII, and finds words such as password,
  // token, secret, cookie and salt inside longer text. "private" and "key" match only when exactly
  // one character separates them: one byte, one two-byte UTF-8 character or one invalid byte. No
  // character, two characters or a newline between them does not match. Split or shortened words
  // are not found.
  checkTable(base::containsSensitiveWord,
             {
                 {"Password=hunter2", true},
                 {"user PASSWD set", true},
                 {"x-auth ToKeN: abc", true},
                 {"client_secret", true},
                 {"Authorization: Bearer x", true},
                 {"set-cookie", true},
                 {"KEY_PAIR", true},
                 {"private key", true},
                 {"private_key", true},
                 {"privateXkey", true},
                 {"private\xc3\xa9key", true},  // one two-byte character
                 {"private\xffkey", true},      // one invalid byte
                 {"encrypted_password", true},
                 {"salt", true},
                 {"bad Signature", true},
                 {"to\xe2\x84\xaa"
                  "en",
                  true},  // Kelvin sign folds to k
                 {"\xc5\xbf"
                  "ecret",
                  true},  // long s folds to s
                 {"update installed, no error", false},
                 {"", false},
                 {"privatekey", false},
                 {"private\nkey", false},
                 {"private\xc3\xa9\xc3\xa9key", false},  // two characters
                 {"pass word", false},
                 {"tok en", false},
                 {"sal t", false},
                 {"signatur", false},
             });
}

// A token is a run of at least 48 characters drawn from ASCII letters, digits, '+', '/', '=', '_'
// and '-', and each run becomes one replacement. A run of 47 is kept. '.', a space, a newline or a
// non-ASCII byte ends a run.
TEST(Validators, MaskLongTokensReplacesRunsOf48OrMore) {
  const std::string run47(47, 'a');
  const std::string run48(48, 'Z');
  const std::string run50 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV01";
  const std::string mixed = std::string(20, '+') + std::string(20, '/') + "====____--------";
  struct MaskCase {
    std::string text, want;
  };
  const std::vector<MaskCase> cases = {
      {"", ""},
      {run47, run47},
      {run48, "[redacted]"},
      {"update failed: " + run50 + " done", "update failed: [redacted] done"},
      {run50 + " " + run48, "[redacted] [redacted]"},
      {mixed, "[redacted]"},
      {"install " + run47 + "." + run47, "install " + run47 + "." + run47},  // "." splits
      {run47 + "\xc3\xa9" + run47, run47 + "\xc3\xa9" + run47},
      {run47 + "\n" + run48 + "\n", run47 + "\n[redacted]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::maskLongTokens(c.text, "[redacted]"), c.want);
  }
  // An empty replacement simply removes the token, and a run of 1 MiB still becomes a single
  // replacement rather than one per 48 characters.
  EXPECT_EQ(base::maskLongTokens("x " + run48, ""), "x ");
  EXPECT_EQ(base::maskLongTokens(std::string(1 << 20, 'k'), "[redacted]"), "[redacted]");
}

}  // namespace
