/*
 * Builds error chains with Errorf, Sys and WithDetail, then checks that identity, errno and detail
 * records are still found through the wrappers.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quillmoor::base {
namespace {

const Error kErrSentinel = NewSentinel("another quillmoor is starting");

TEST(ErrorTest, IsFollowsEveryWrapping) {
  Error e = Errorf("start: {}", Errorf("lock: {}", kErrSentinel));
  EXPECT_EQ(e.Text(), "start: lock: another quillmoor is starting");
  EXPECT_TRUE(Is(e, kErrSentinel));
  // Same text is not the same identity.
  EXPECT_FALSE(Is(e, NewSentinel("another quillmoor is starting")));
  // With no Error among its arguments, Errorf makes a fresh error without a cause, so there is no
  // chain to search.
  EXPECT_FALSE(Is(Errorf("plain {}", 3), kErrSentinel));
}

TEST(ErrorTest, SystemErrorsMatchPlatformSentinels) {
  Error nf = Errorf("read session: {}", Error::Sys("open", "/x/session.json", ENOENT));
  EXPECT_EQ(nf.Text(), "read session: open /x/session.json: no such file or directory");
  EXPECT_TRUE(IsNotExist(nf));
  EXPECT_FALSE(Is(nf, kErrPermission));
  EXPECT_TRUE(Is(Error::Sys("open", "/y", EACCES), kErrPermission));
  EXPECT_EQ(nf.Errno(), ENOENT);
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Unexpected(Error::New("no"));
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  EXPECT_EQ(f(true).error().Text(), "no");
}

struct PeerFault {
  int code = 0;
};
struct OtherFault {};

TEST(ErrorTest, DetailIsFoundThroughWrappingAndCause) {
  Error inner = Error::WithDetail("rpc error 7: busy", PeerFault{7});
  Error outer = Error::WithDetail("sign in first", OtherFault{}, inner);
  Error wrapped = Errorf("start: {}", outer);
  // WithDetail stores its text as given, so the inner "rpc error 7: busy" is absent here although
  // its node is still a cause.
  EXPECT_EQ(wrapped.Text(), "start: sign in first");
  // The search passes the Errorf node, which has no detail, then outer, whose record has another
  // type, and stops at inner with code 7.
  ASSERT_NE(As<PeerFault>(wrapped), nullptr);
  EXPECT_EQ(As<PeerFault>(wrapped)->code, 7);
  EXPECT_NE(As<OtherFault>(wrapped), nullptr);
  EXPECT_TRUE(Is(wrapped, inner));
  EXPECT_EQ(As<PeerFault>(Error::New("plain")), nullptr);
  EXPECT_EQ(As<PeerFault>(Error()), nullptr);
}

}  // namespace
}  // namespace quillmoor::base
