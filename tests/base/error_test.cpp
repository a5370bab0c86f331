/*
 * Checks base::Error and base::Result. A default Error means success and stays success through
 * wrap and join. wrap renders as "prefix: inner", and join renders its non-empty parts separated
 * by "; " while dropping successes. A kind, a system code or a typed payload can still be found
 * through any wrap or join. Result<int> holds either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace {

// is() matches this kind object, not its text, so a plain error with the same message does not
// match it.
const base::ErrorKind kNotFound{"not found"};

// Typed payload that find<StageReport>() reaches through wraps; it adds nothing to the rendered
// text.
struct StageReport : base::ErrorPayload {
  std::string stage;
};

TEST(Error, EmptyIsSuccessAndWrapsToSuccess) {
  base::Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_FALSE(base::wrap("prefix", e));
  EXPECT_FALSE(base::join({base::Error(), base::Error()}));
}

TEST(Error, RendersWrapsAndJoins) {
  struct Case {
    base::Error err;
    std::string want;
  };
  auto sys = base::Error::System(5, "Access is denied.");
  // Nested wraps stack prefixes outermost first, a one-part join renders just that part, and
  // wrapping a join prefixes the whole list once.
  std::vector<Case> cases = {
      {base::Error::New("reparse path rejected"), "reparse path rejected"},
      {base::wrap("create LocalSystem service", sys), "create LocalSystem service: Access is denied."},
      {base::wrap("outer", base::wrap("inner", base::Error::New("x"))), "outer: inner: x"},
      {base::join({base::Error::New("a"), base::Error(), base::Error::New("b")}), "a; b"},
      {base::join({base::Error::New("only")}), "only"},
      {base::wrap("stage", base::join({base::Error::New("a"), base::Error::New("b")})), "stage: a; b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.want);
}

TEST(Error, IdentityCodeAndPayloadAreFoundThroughTheChain) {
  auto nf = base::Error::Kind(kNotFound, "server rejected request");
  auto chained = base::wrap("ping", base::join({base::Error::New("other"), nf}));
  EXPECT_TRUE(chained.is(kNotFound));
  EXPECT_FALSE(base::Error::New("server rejected request").is(kNotFound));

  // The system code survives the wrap, while an error from New carries none, so code() is an empty
  // optional.
  auto sys = base::wrap("open", base::Error::System(2, "The system cannot find the file specified."));
  EXPECT_EQ(sys.code(), 2u);
  EXPECT_TRUE(sys.hasCode(2));
  EXPECT_FALSE(sys.hasCode(3));
  EXPECT_FALSE(base::Error::New("x").code().has_value());

  auto payload = std::make_shared<StageReport>();
  payload->stage = "identity";
  auto failure = base::wrap("setup", base::Error::WithPayload(payload, "reason"));
  ASSERT_NE(failure.find<StageReport>(), nullptr);
  EXPECT_EQ(failure.find<StageReport>()->stage, "identity");
  EXPECT_EQ(failure.text(), "setup: reason");
  EXPECT_EQ(base::Error::New("x").find<StageReport>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());

  base::Result<int> bad(base::Error::New("boom"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "boom");
}

}  // namespace
