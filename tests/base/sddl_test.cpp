/*
 * Checks the agent's narrow SDDL grammar and, further down, the wider Windows grammar. parseSddl
 * turns text into a SecurityDescriptor with an owner, DACL presence and null flags, a flag set by
 * "P" and a list of Aces. formatSddl writes that value back with full SIDs, hex masks and a fixed
 * flag order. Most tests pair the two calls, so that formatting and then parsing again gives an
 * equal value. Refused text must fail with an error that starts with "invalid SDDL: ".
 */
#include "base/sddl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::Ace;
using base::SecurityDescriptor;

// A full SID with no alias, so the default-tree cases spell it out in both the text and the
// expected value.
constexpr const char* kTI = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Builds an Ace in the aggregate order type, flags, mask, sid; the type defaults to access-allowed
// because nearly every expected entry is of that type.
Ace ace(uint8_t flags, uint32_t mask, std::string_view sid,
        uint8_t type = base::kAceAccessAllowed) {
  return Ace{type, flags, mask, std::string(sid)};
}

// Short names keep each expected flag set close to its SDDL text, so OICIIO reads as OI | CI | IO.
constexpr uint8_t OI = base::kAceObjectInherit;
constexpr uint8_t CI = base::kAceContainerInherit;
constexpr uint8_t IO = base::kAceInheritOnly;

// The descriptors of a fresh machine's system folders: what they parse to,
// and that formatting and parsing again gives the same value.
TEST(Sddl, DefaultTreeDescriptorsParseAndRoundTrip) {
  struct Case {
    std::string sddl;
    SecurityDescriptor want;
  };
  // Each expected value lists owner, daclPresent, daclNull, the "P" flag and then the ACEs in text
  // order. Aliases become SIDs, for example SY becomes S-1-5-18 and BA becomes S-1-5-32-544, and
  // FA becomes 0x1F01FF.
  const std::vector<Case> cases = {
      {"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
       "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x6;;;AU)",
       {kTI,
        true,
        false,
        false,
        {ace(OI | CI, 0x1F01FF, "S-1-5-18"), ace(OI | CI, 0x1F01FF, "S-1-5-32-544"),
         ace(OI | CI, 0x1200A9, "S-1-5-32-545"), ace(CI, 0x6, "S-1-5-11")}}},
      {"D:P(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)",
       {"",
        true,
        false,
        true,
        {ace(CI, 0x1F01FF, kTI), ace(OI | CI, 0x1F01FF, "S-1-5-18"),
         ace(OI | CI, 0x1F01FF, "S-1-5-32-544"), ace(OI | CI, 0x1200A9, "S-1-5-32-545"),
         ace(OI | CI | IO, 0x10000000, "S-1-3-0")}}},
      {"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       "(A;CI;0x6;;;BU)",
       {"S-1-5-18",
        true,
        false,
        true,
        {ace(OI | CI, 0x1F01FF, "S-1-5-18"), ace(OI | CI, 0x1F01FF, "S-1-5-32-544"),
         ace(OI | CI | IO, 0x10000000, "S-1-3-0"), ace(OI | CI, 0x1200A9, "S-1-5-32-545"),
         ace(CI, 0x6, "S-1-5-32-545")}}},
      {"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
       {kTI,
        true,
        false,
        true,
        {ace(OI | CI, 0x1F01FF, "S-1-5-18"), ace(OI | CI, 0x1F01FF, "S-1-5-32-544"),
         ace(OI | CI, 0x1200A9, "S-1-5-32-545")}}},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       {"",
        true,
        false,
        true,
        {ace(OI | CI, 0x1F01FF, "S-1-5-18"), ace(OI | CI, 0x1F01FF, "S-1-5-32-544")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto sd = base::parseSddl(c.sddl);
    ASSERT_TRUE(sd.ok()) << sd.error().text();
    EXPECT_EQ(*sd, c.want);
    // Formatting may change spelling, such as aliases or hex case, but parsing the output must
    // give the same value again.
    auto again = base::parseSddl(base::formatSddl(*sd));
    ASSERT_TRUE(again.ok()) << base::formatSddl(*sd) << ": " << again.error().text();
    EXPECT_EQ(*again, *sd);
  }
}

// GRGX is merged to 0x80000000 | 0x20000000 = 0xa0000000 and FRFW to 0x120089 | 0x120116 =
// 0x12019f. The scrambled flags are written as OI CI NP IO ID, and "PAI" keeps P but loses AI.
TEST(Sddl, FormatsFullSidsAndHexMasksInWindowsFlagOrder) {
  auto sd = base::parseSddl("O:BAD:PAI(D;IOCIOINPID;GRGX;;;WD)(A;;FRFW;;;S-1-5-21-1-2-3-1001)");
  ASSERT_TRUE(sd.ok()) << sd.error().text();
  EXPECT_EQ(base::formatSddl(*sd),
            "O:S-1-5-32-544D:P(D;OICINPIOID;0xa0000000;;;S-1-1-0)"
            "(A;;0x12019f;;;S-1-5-21-1-2-3-1001)");
}

TEST(Sddl, MasksAndSidsAcceptEveryWrittenForm) {
  struct Case {
    std::string rights;
    uint32_t mask;
  };
  // Named rights are OR-ed, so FRFX is 0x120089 | 0x1200A0 = 0x1200A9. Hex accepts 0x or 0X, any
  // letter case and leading zeros, up to 32 bits.
  const std::vector<Case> rights = {
      {"FA", 0x1F01FF},   {"FR", 0x120089},   {"FW", 0x120116},           {"FX", 0x1200A0},
      {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000},         {"GX", 0x20000000},
      {"FRFX", 0x1200A9}, {"0x0", 0},         {"0XFFFFFFFF", 0xFFFFFFFF}, {"0x001F01ff", 0x1F01FF},
  };
  for (const auto& c : rights) {
    auto sd = base::parseSddl("D:(A;;" + c.rights + ";;;SY)");
    ASSERT_TRUE(sd.ok()) << c.rights << ": " << sd.error().text();
    EXPECT_EQ(sd->dacl.at(0).mask, c.mask) << c.rights;
  }

  struct SidCase {
    std::string text;
    std::string sid;
  };
  // SIDs are rewritten with an upper-case S and plain decimal numbers, so a hex authority or a
  // zero-padded part compares equal to the plain form. A single subauthority up to 4294967295 is
  // accepted.
  const std::vector<SidCase> sids = {
      {"SY", "S-1-5-18"},
      {"BA", "S-1-5-32-544"},
      {"BU", "S-1-5-32-545"},
      {"AU", "S-1-5-11"},
      {"WD", "S-1-1-0"},
      {"CO", "S-1-3-0"},
      {"s-1-5-018", "S-1-5-18"},  // canonical form, so owners compare as text
      {"S-1-0x5-32-544", "S-1-5-32-544"},
      {"S-1-5", "S-1-5"},
      {"S-1-5-4294967295", "S-1-5-4294967295"},
  };
  for (const auto& c : sids) {
    auto sd = base::parseSddl("O:" + c.text + "D:(A;;FA;;;" + c.text + ")");
    ASSERT_TRUE(sd.ok()) << c.text << ": " << sd.error().text();
    EXPECT_EQ(sd->owner, c.sid);
    EXPECT_EQ(sd->dacl.at(0).sid, c.sid);
  }
}

// Three states must survive a round trip. With no "D:" section daclPresent is false and nothing is
// written. "D:P" is an empty protected DACL. NO_ACCESS_CONTROL sets both daclPresent and daclNull.
TEST(Sddl, AbsentEmptyAndNullDaclsStayDistinct) {
  auto ownerOnly = base::parseSddl("O:SY");
  ASSERT_TRUE(ownerOnly.ok());
  EXPECT_FALSE(ownerOnly->daclPresent);
  EXPECT_EQ(base::formatSddl(*ownerOnly), "O:S-1-5-18");

  auto empty = base::parseSddl("D:P");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->daclPresent);
  EXPECT_FALSE(empty->daclNull);
  EXPECT_TRUE(empty->dacl.empty());
  EXPECT_EQ(base::formatSddl(*empty), "D:P");

  auto null = base::parseSddl("O:BAD:NO_ACCESS_CONTROL");
  ASSERT_TRUE(null.ok()) << null.error().text();
  EXPECT_TRUE(null->daclPresent);
  EXPECT_TRUE(null->daclNull);
  EXPECT_EQ(base::formatSddl(*null), "O:S-1-5-32-544D:NO_ACCESS_CONTROL");
  auto back = base::parseSddl(base::formatSddl(*null));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *null);
}

TEST(Sddl, RefusesWhatItDoesNotModel) {
  // Refused text includes broken structure and features outside the model, such as audit or object
  // ACEs, GUID fields, G: and S: sections and the AR flag. It also includes unknown rights or
  // aliases, masks over 32 bits, malformed SIDs, repeated or misplaced sections, ACEs after
  // NO_ACCESS_CONTROL and trailing bytes.
  const std::vector<std::string> refused = {
      "X",
      "D",
      "D:(A;;FA;;;SY",      // unterminated
      "D:(A;;FA;;SY)",      // five fields
      "D:(A;;FA;;;SY;)",    // seven fields
      "D:(AU;SA;FA;;;SY)",  // audit entry
      "D:(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)",
      "D:(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)",
      "D:(A;XX;FA;;;SY)",  // unknown flag
      "D:(A;O;FA;;;SY)",   // half a flag
      "D:(A;;;;;SY)",      // no rights
      "D:(A;;RC;;;SY)",    // right outside the subset
      "D:(A;;0x;;;SY)",
      "D:(A;;0x100000000;;;SY)",  // wider than a mask
      "D:(A;;0xZZ;;;SY)",
      "D:(A;;FA;;;LS)",  // alias outside the subset
      "D:(A;;FA;;;)",
      "D:(A;;FA;;;S-2-5-18)",
      "D:(A;;FA;;;S-1-5-)",
      "D:(A;;FA;;;S-1-5-4294967296)",
      "D:(A;;FA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",  // 16 subauthorities
      "O:SYO:BA",
      "D:(A;;FA;;;SY)O:SY",
      "D:PD:P",
      "G:SY",
      "S:(AU;SA;FA;;;WD)",
      "D:AR(A;;FA;;;SY)",
      "D:NO_ACCESS_CONTROL(A;;FA;;;SY)",
      "D:(A;;FA;;;SY) ",
      "D:(A;;FA;;;SY)junk",
      "O:",
  };
  for (const auto& s : refused) {
    auto sd = base::parseSddl(s);
    EXPECT_FALSE(sd.ok()) << "accepted: " << s;
    if (!sd.ok()) {
      EXPECT_TRUE(sd.error().text().starts_with("invalid SDDL: ")) << sd.error().text();
    }
  }
}

}  // namespace

namespace {

// Windows' own text of a DACL: its further aliases and right names are read
// only by the Windows grammar, and the DACL formatter writes them back.
TEST(Sddl, WindowsDaclTextRoundTrips) {
  // formatWindowsDacl must give back each text byte for byte, so ID, AI, named rights such as DCLC
  // or SDRCWDWO, and aliases such as AC, LS, NS and IU are kept as written.
  const std::vector<std::string> texts = {
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
      "D:PAI(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLC;;;AU)(A;;FR;;;AC)",
      "D:AI(D;;FW;;;LS)(A;OICIIOID;GA;;;CO)(A;ID;FX;;;NS)(A;ID;0x100000;;;S-1-5-21-1-2-3-1001)",
      "D:(A;;SDRCWDWO;;;IU)(A;;GXGWGR;;;WD)",
      "D:NO_ACCESS_CONTROL",
  };
  for (const auto& text : texts) {
    auto sd = base::parseWindowsSddl(text);
    ASSERT_TRUE(sd.ok()) << text << ": " << sd.error().text();
    EXPECT_EQ(base::formatWindowsDacl(*sd), text);
  }
  // The parsed value still expands these aliases to SIDs, and CCDC gives mask 0x3.
  auto ac = base::parseWindowsSddl("D:(A;;FR;;;AC)(A;;CCDC;;;LS)");
  ASSERT_TRUE(ac.ok());
  EXPECT_EQ(ac->dacl[0].sid, "S-1-15-2-1");
  EXPECT_EQ(ac->dacl[1].sid, "S-1-5-19");
  EXPECT_EQ(ac->dacl[1].mask, 0x3u);
  // The agent's own grammar stays as narrow as it was.
  EXPECT_FALSE(base::parseSddl("D:(A;;FR;;;AC)").ok());
  EXPECT_FALSE(base::parseSddl("D:(A;;DCLC;;;SY)").ok());
  // A default descriptor has no DACL, so the DACL formatter writes nothing.
  EXPECT_EQ(base::formatWindowsDacl(base::SecurityDescriptor{}), "");
}

}  // namespace
