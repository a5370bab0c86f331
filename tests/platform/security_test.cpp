/*
 * Checks the Windows-style security descriptors that the simulated machine keeps for files and
 * directories, using only the platform calls. It covers the default descriptors of well-known
 * folders, what new objects inherit, how the owner follows the token, and how writing a DACL
 * spreads downward. It also covers how faults, missing paths, junctions and damaged stored records
 * turn into error codes. setToken rewrites the machine description, so only objects created after
 * a call see the new elevation and user. The last test calls the pure inheritance function
 * directly, with no filesystem involved.
 */
#include "platform/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "base/sddl.h"
#include "platform/files.h"
#include "platform/sim/machine.h"
#include "platform/sim/security_store.h"
#include "platform/sim/testing.h"
#include "platform/system_error.h"
#include "support/sim_machine.h"

namespace {

using base::SecurityDescriptor;

// A protected DACL giving SY and BA full access, inherited by files and subdirectories; it names
// no owner, so the tests below show the owner coming from the creating token.
constexpr const char* kPilotSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const char* kUserSid = "S-1-5-21-1000-1000-1000-1001";

// Records a non-fatal failure carrying the text and the parser's message. On a parse failure it
// returns an empty descriptor, so the test keeps going and fails at the comparison instead of
// dereferencing a failed result.
SecurityDescriptor sddl(const std::string& text) {
  auto sd = base::parseSddl(text);
  EXPECT_TRUE(sd.ok()) << text << ": " << sd.error().text();
  return sd.ok() ? *sd : SecurityDescriptor{};
}

// Compares as SDDL so that a failure shows both descriptors readably.
void expectSecurity(const std::string& path, const std::string& want) {
  // ASSERT_TRUE only returns from this helper, so the calling test goes on to its next check after
  // a failed read.
  auto got = platform::readSecurity(path);
  ASSERT_TRUE(got.ok()) << path << ": " << got.error().text();
  EXPECT_EQ(base::formatSddl(*got), base::formatSddl(sddl(want))) << path;
}

// CreateNew makes an existing file an error instead of reusing it. The open error or the close
// error is returned, and an empty error means success, which is why callers wrap it in
// ASSERT_FALSE.
base::Error createFile(const std::string& path) {
  platform::OpenOptions o;
  o.access = platform::kAccessWrite;
  o.disposition = platform::Disposition::CreateNew;
  auto f = platform::openFile(path, o);
  if (!f.ok()) return f.error();
  return f->close();
}

class Security : public dravix::testing::SimMachineTest {
 protected:
  // Only objects created after this call get the new token's owner, and tokenElevated and
  // tokenUserSid report the new values from then on.
  void setToken(bool elevated, const std::string& user) {
    sim.describe([&](platform::sim::MachineDescription& m) {
      m.elevated = elevated;
      m.tokenUser = user;
    });
  }
};

TEST_F(Security, DefaultTreeCarriesWindowsOwnersAndDacls) {
  const std::string ti = "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  const std::string programFiles =
      ti +
      "D:P(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)"
      "(A;OICI;0x1200a9;;;S-1-15-2-1)(A;OICI;0x1200a9;;;S-1-15-2-2)";
  const std::string windows = ti + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  struct Case {
    std::string path;
    std::string sddl;
  };
  const std::vector<Case> cases = {
      {"C:\\", ti + "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x6;;;AU)"},
      {"C:\\Program Files", programFiles},
      {"c:\\program files (x86)", programFiles},
      {"C:\\ProgramData",
       "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       "(A;CI;0x6;;;BU)"},
      {"C:\\Windows", windows},
      {"C:\\Windows\\System32", windows},
      // Everything else inherits, owned by SYSTEM.
      {"C:\\Users",
       "O:SYD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;CIID;0x6;;;AU)"},
      {"C:\\ProgramData\\Microsoft",
       "O:SYD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;SY)(A;OICIIOID;GA;;;CO)"
       "(A;OICIID;0x1200a9;;;BU)(A;CIID;0x6;;;BU)"},
  };
  // Each path is checked on its own, and a mismatch names the path through expectSecurity's
  // message.
  for (const auto& c : cases) expectSecurity(c.path, c.sddl);

  // What an installer makes in Program Files inherits every entry there,
  // the application package groups' read and execute included.
  ASSERT_FALSE(platform::createDirectory("C:\\Program Files (x86)\\Vendor"));
  // The default token is an elevated administrator, so the owner is BA. The parent's
  // (A;OICIIO;GA;;;CO) entry turns into two entries: an effective (A;ID;FA;;;BA) for the owner,
  // with GA mapped to FA, and an inherit-only copy that keeps passing CREATOR OWNER on. The
  // CI-only entry stays CIID on a directory.
  expectSecurity(
      "C:\\Program Files (x86)\\Vendor",
      "O:BAD:(A;CIID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
      "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;ID;FA;;;BA)"
      "(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;S-1-15-2-1)(A;OICIID;0x1200a9;;;S-1-15-2-2)");
}

TEST_F(Security, ProtectedDirectoryAndWhatIsCreatedInside) {
  const std::string dir = "C:\\ProgramData\\dRAVix";
  // The P flag blocks ProgramData's inheritable entries, so the DACL holds only kPilotSddl's two
  // entries.
  ASSERT_FALSE(platform::createDirectoryWithSddl(dir, kPilotSddl));
  // The creator (an elevated administrator) owns it; nothing comes from
  // ProgramData.
  expectSecurity(dir, std::string("O:BA") + kPilotSddl);

  ASSERT_FALSE(createFile(dir + "\\state.json"));
  // A file takes only OI entries, and its inheritance flags collapse to ID.
  expectSecurity(dir + "\\state.json", "O:BAD:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  ASSERT_FALSE(platform::createDirectory(dir + "\\logs"));
  // A subdirectory keeps OICI on each inherited entry, so its own children inherit from it in
  // turn.
  expectSecurity(dir + "\\logs", "O:BAD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");

  // An owner named in the SDDL wins over the creator.
  ASSERT_FALSE(platform::createDirectoryWithSddl(dir + "\\owned", "O:SYD:P(A;;FA;;;SY)"));
  expectSecurity(dir + "\\owned", "O:SYD:P(A;;FA;;;SY)");
  // No DACL in the SDDL: the directory inherits.
  ASSERT_FALSE(platform::createDirectoryWithSddl(dir + "\\plain", "O:SY"));
  // Without D: in the SDDL, only the owner is taken from the text, and the DACL comes from dir as
  // for any new directory.
  expectSecurity(dir + "\\plain", "O:SYD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");
}

TEST_F(Security, CreateDirectoryWithSddlRefusesWithoutTouchingAnything) {
  const std::string dir = "C:\\ProgramData\\dRAVix";
  ASSERT_FALSE(platform::createDirectoryWithSddl(dir, kPilotSddl));
  // Replacing the descriptor with a distinct one lets the later check show that the refused calls
  // did not rewrite it.
  ASSERT_FALSE(platform::writeSecurity(dir, sddl("O:SYD:P(A;OICI;FA;;;SY)")));

  struct Case {
    std::string path;
    std::string sddl;
    uint32_t code;
  };
  // The cases cover an exact duplicate, a duplicate differing only in case, a missing parent, and
  // an SDDL naming an unknown SID alias, in that order.
  const std::vector<Case> cases = {
      {dir, kPilotSddl, platform::kErrorAlreadyExists},
      {"c:\\programdata\\DRAVIX", kPilotSddl, platform::kErrorAlreadyExists},
      {"C:\\ProgramData\\missing\\dRAVix", kPilotSddl, platform::kErrorPathNotFound},
      {"C:\\ProgramData\\other", "D:P(A;OICI;FA;;;XY)", platform::kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    auto err = platform::createDirectoryWithSddl(c.path, c.sddl);
    EXPECT_TRUE(err.hasCode(c.code)) << c.path << ": " << err.text();
  }
  // The existing directory kept its descriptor; the refused ones do not exist.
  expectSecurity(dir, "O:SYD:P(A;OICI;FA;;;SY)");
  // The invalid-SDDL case left no directory behind.
  auto attrs = platform::fileAttributes("C:\\ProgramData\\other");
  EXPECT_TRUE(attrs.error().hasCode(platform::kErrorFileNotFound));
}

TEST_F(Security, CreatorOwnerBecomesTheNewOwner) {
  // ProgramData hands CREATOR OWNER down: a new directory gets an effective
  // entry for its owner and keeps passing CREATOR OWNER on.
  ASSERT_FALSE(platform::createDirectory("C:\\ProgramData\\Vendor"));
  expectSecurity("C:\\ProgramData\\Vendor",
                 "O:BAD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
                 "(A;OICIID;0x1200a9;;;BU)(A;CIID;0x6;;;BU)");
  // A file two levels down: CREATOR OWNER became its owner, nothing inherit-only.
  setToken(false, kUserSid);
  ASSERT_FALSE(createFile("C:\\ProgramData\\Vendor\\notes.txt"));
  // From Vendor's DACL, the file gets each OI entry. (A;OICIIOID;GA;;;CO) becomes
  // (A;ID;FA;;;user). The CI-only BU entry and Vendor's non-inheritable (A;ID;FA;;;BA) do not
  // reach it.
  expectSecurity("C:\\ProgramData\\Vendor\\notes.txt",
                 std::string("O:") + kUserSid + "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" +
                     kUserSid + ")(A;ID;0x1200a9;;;BU)");
}

TEST_F(Security, OwnerFollowsTheToken) {
  struct Case {
    bool elevated;
    std::string user;
    std::string owner;
  };
  // When elevated, the administrator's token gives ownership to the Administrators group instead
  // of the user. LocalSystem owns objects as itself. A plain user owns as the user.
  const std::vector<Case> cases = {
      {true, kUserSid, "S-1-5-32-544"},  // elevated administrator
      {true, "S-1-5-18", "S-1-5-18"},    // a LocalSystem service
      {false, kUserSid, kUserSid},       // a plain user
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + (c.elevated ? " elevated" : ""));
    setToken(c.elevated, c.user);
    auto elevated = platform::tokenElevated();
    ASSERT_TRUE(elevated.ok());
    EXPECT_EQ(*elevated, c.elevated);
    auto user = platform::tokenUserSid();
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(*user, c.user);

    // A fresh name for each case, because createDirectoryWithSddl refuses a path that already
    // exists.
    const std::string dir = "C:\\ProgramData\\d" + std::to_string(n++);
    ASSERT_FALSE(platform::createDirectoryWithSddl(dir, kPilotSddl));
    ASSERT_FALSE(createFile(dir + "\\f"));
    // kPilotSddl names no owner, so both the directory and the file made inside it must carry the
    // token-derived owner.
    for (const std::string& p : {dir, dir + "\\f"}) {
      auto sd = platform::readSecurity(p);
      ASSERT_TRUE(sd.ok()) << sd.error().text();
      EXPECT_EQ(sd->owner, c.owner) << p;
    }
  }
}

TEST_F(Security, FaultRulesFailTheSecurityCalls) {
  // The rule's lower-case path still matches the mixed-case call below.
  sim.addFault("security.read", "c:\\programdata", platform::sim::FaultAction::Fail, 5);
  sim.addFault("system.probe", "token.elevation", platform::sim::FaultAction::Fail, 87);
  sim.addFault("file.mkdir", "C:\\ProgramData\\x", platform::sim::FaultAction::Fail, 112);

  auto sd = platform::readSecurity("C:\\ProgramData");
  ASSERT_FALSE(sd.ok());
  EXPECT_TRUE(sd.error().hasCode(5)) << sd.error().text();
  // The second identical read succeeds, which shows that the rule was used up by the first.
  EXPECT_TRUE(platform::readSecurity("C:\\ProgramData").ok()) << "the rule fires once";

  auto elevated = platform::tokenElevated();
  ASSERT_FALSE(elevated.ok());
  EXPECT_TRUE(elevated.error().hasCode(87));

  EXPECT_TRUE(platform::createDirectoryWithSddl("C:\\ProgramData\\x", kPilotSddl).hasCode(112));
  // The failed mkdir leaves nothing at the path, and a lookup reports code 2.
  EXPECT_TRUE(platform::fileAttributes("C:\\ProgramData\\x").error().hasCode(2));
}

TEST_F(Security, MissingObjectsReportWindowsCodes) {
  struct Case {
    std::string path;
    uint32_t code;
  };
  // A missing last component gives FileNotFound. A missing intermediate component, or a drive the
  // machine does not have, gives PathNotFound.
  const std::vector<Case> cases = {
      {"C:\\ProgramData\\nothing", platform::kErrorFileNotFound},
      {"C:\\ProgramData\\nothing\\deeper", platform::kErrorPathNotFound},
      {"Q:\\elsewhere", platform::kErrorPathNotFound},
  };
  for (const auto& c : cases) {
    auto sd = platform::readSecurity(c.path);
    ASSERT_FALSE(sd.ok()) << c.path;
    EXPECT_TRUE(sd.error().hasCode(c.code)) << c.path << ": " << sd.error().text();
  }
}

TEST_F(Security, WritingADaclReachesTheObjectsBelow) {
  const std::string dir = "C:\\ProgramData\\Vendor";
  ASSERT_FALSE(platform::createDirectory(dir));
  ASSERT_FALSE(platform::createDirectory(dir + "\\sub"));
  ASSERT_FALSE(createFile(dir + "\\sub\\f"));
  // locked gets a protected DACL with no inheritable entry, so the rewrite of its parent below
  // must leave it untouched.
  ASSERT_FALSE(platform::createDirectoryWithSddl(dir + "\\locked", "D:P(A;;FA;;;SY)"));

  // Protected: ProgramData's entries are gone from the directory and,
  // through inheritance, from everything below it.
  ASSERT_FALSE(platform::writeSecurity(dir, sddl("D:P(A;OICI;FA;;;SY)(A;CI;FR;;;AU)")));
  expectSecurity(dir, "O:BAD:P(A;OICI;FA;;;SY)(A;CI;FR;;;AU)");
  expectSecurity(dir + "\\sub", "O:BAD:(A;OICIID;FA;;;SY)(A;CIID;FR;;;AU)");
  expectSecurity(dir + "\\sub\\f", "O:BAD:(A;ID;FA;;;SY)");
  expectSecurity(dir + "\\locked", "O:BAD:P(A;;FA;;;SY)");

  // Unprotected: explicit entries first, then what the parent passes down;
  // inherited entries offered by the caller are not taken. Only the owner
  // changes when no DACL is given.
  ASSERT_FALSE(platform::writeSecurity(dir + "\\sub", sddl("D:(A;OI;FW;;;BU)(A;OICIID;FA;;;WD)")));
  expectSecurity(dir + "\\sub", "O:BAD:(A;OI;FW;;;BU)(A;OICIID;FA;;;SY)(A;CIID;FR;;;AU)");
  // f now picks up sub's OI-only BU entry, placed ahead of the SY entry passed down from dir.
  expectSecurity(dir + "\\sub\\f", "O:BAD:(A;ID;FW;;;BU)(A;ID;FA;;;SY)");
  ASSERT_FALSE(platform::writeSecurity(dir + "\\sub\\f", sddl("O:SY")));
  // An owner-only write changes O: and leaves f's inherited DACL as it was.
  expectSecurity(dir + "\\sub\\f", "O:SYD:(A;ID;FW;;;BU)(A;ID;FA;;;SY)");

  // A null DACL is kept as such.
  ASSERT_FALSE(platform::writeSecurity(dir + "\\locked", sddl("D:NO_ACCESS_CONTROL")));
  auto null = platform::readSecurity(dir + "\\locked");
  ASSERT_TRUE(null.ok());
  // A null DACL reads back as present and null. It is not an empty DACL, and it is not turned into
  // entries.
  EXPECT_TRUE(null->daclPresent && null->daclNull);
}

TEST_F(Security, ReparsePointsAndDamagedDescriptors) {
  ASSERT_FALSE(platform::createDirectoryWithSddl("C:\\ProgramData\\target", kPilotSddl));
  // The junction is made in the host filesystem, so loadSecurity and storeSecurity below work on
  // the link object itself through its host path.
  sim.makeJunction("C:\\ProgramData\\link", "C:\\ProgramData\\target");
  const std::string link = sim.hostPath("C:\\ProgramData\\link");
  const std::string target = sim.hostPath("C:\\ProgramData\\target");

  // The link itself holds nothing: it reads as Administrators' with the
  // default DACL and refuses a descriptor. Through a Windows path the
  // security calls reach the target, as GetNamedSecurityInfoW does.
  auto own = platform::sim::loadSecurity(link);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(base::formatSddl(*own), base::formatSddl(sddl("O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)")));
  // The link refuses a stored descriptor with code 50, and inheritOnCreate from target onto the
  // link returns no error.
  EXPECT_TRUE(platform::sim::storeSecurity(link, *own).hasCode(50));
  EXPECT_FALSE(platform::sim::inheritOnCreate(link, target, true));
  // Through the Windows path, the read reaches the target's protected descriptor.
  expectSecurity("C:\\ProgramData\\link", std::string("O:BA") + kPilotSddl);

  // An object without a stored descriptor, and one whose record is damaged.
  const std::string bare = sim.hostPath("C:\\ProgramData\\bare");
  // mkdir on the host creates a directory with no security attribute, so the read falls back to
  // the default owner and the two default OICI entries.
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  expectSecurity("C:\\ProgramData\\bare", "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // Each value is written raw into the security attribute: text that does not parse, a JSON array
  // instead of an object, and two dacl entries the loader does not accept. Every one must fail
  // with "is damaged".
  for (std::string junk : {"{", "[]", "{\"dacl\":[[0,3,1]],\"protected\":false}",
                           "{\"dacl\":[[0,300,1,\"S-1-5-18\"]],\"protected\":false}"}) {
    ASSERT_EQ(
        ::setxattr(bare.c_str(), platform::sim::kSecurityAttribute, junk.data(), junk.size(), 0),
        0);
    auto sd = platform::readSecurity("C:\\ProgramData\\bare");
    ASSERT_FALSE(sd.ok()) << junk;
    EXPECT_NE(sd.error().text().find("is damaged"), std::string::npos) << sd.error().text();
  }
}

// What a new object inherits, as a pure function of its parent's DACL.
TEST(InheritedSecurity, FollowsWindowsPropagationRules) {
  struct Case {
    const char* name;
    std::string parent;
    bool directory;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"files take OI only, flags cleared", "D:(A;OICI;FA;;;SY)(A;CI;FR;;;AU)(D;OI;FW;;;BU)", false,
       "O:BAD:(A;ID;FA;;;SY)(D;ID;FW;;;BU)"},
      {"directories keep OI/CI, OI-only becomes inherit-only",
       "D:(A;OICI;FA;;;SY)(A;CI;FR;;;AU)(D;OI;FW;;;BU)", true,
       "O:BAD:(A;OICIID;FA;;;SY)(A;CIID;FR;;;AU)(D;OIIOID;FW;;;BU)"},
      {"NP stops at the child", "D:(A;OICINP;FA;;;SY)(A;OINP;FR;;;AU)", true,
       "O:BAD:(A;ID;FA;;;SY)"},
      {"NP still reaches a file", "D:(A;OINP;FR;;;AU)", false, "O:BAD:(A;ID;FR;;;AU)"},
      {"IO on the parent does not matter", "D:(A;OICIIO;FR;;;AU)", true,
       "O:BAD:(A;OICIID;FR;;;AU)"},
      {"generic rights split on a directory", "D:(A;OICI;GRGX;;;BU)", true,
       "O:BAD:(A;ID;FRFX;;;BU)(A;OICIIOID;GRGX;;;BU)"},
      {"generic rights are mapped on a file", "D:(A;OI;GA;;;SY)", false, "O:BAD:(A;ID;FA;;;SY)"},
      {"CREATOR OWNER with NP: only the owner entry", "D:(A;OICINPIO;GA;;;CO)", true,
       "O:BAD:(A;ID;FA;;;BA)"},
      {"nothing inheritable: the token's default DACL", "D:P(A;;FA;;;SY)", true,
       "O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)"},
      {"null DACL passes nothing", "D:NO_ACCESS_CONTROL", false, "O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)"},
  };
  for (const auto& c : cases) {
    // The owner SID passed in formats as BA, and BA is also the owner in every expected result.
    // The generic-rights case shows a directory getting an effective mapped entry plus an
    // inherit-only copy of the generic one. The two default-DACL cases show BA listed before SY.
    auto got = platform::sim::inheritedSecurity(sddl(c.parent), "S-1-5-32-544", c.directory);
    EXPECT_EQ(base::formatSddl(got), base::formatSddl(sddl(c.want))) << c.name;
    // Whatever the parent's P flag, the inherited descriptor is never protected.
    EXPECT_FALSE(got.daclProtected) << c.name;
  }
}

}  // namespace
