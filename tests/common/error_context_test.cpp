#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "common/context.h"
#include "common/error.h"

namespace velkor {
namespace {

TEST(Error, WrapKeepsIdentityAndInnerText) {
  const Error sentinel = Error::New("unauthorized");
  const Error wrapped = Error::Wrap("outer: %w", Error::Wrap("middle: %w (hint)", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: middle: unauthorized (hint)");
  EXPECT_TRUE(wrapped.is(sentinel));
  EXPECT_FALSE(wrapped.is(Error::New("unauthorized")));  // same text, other identity
  EXPECT_TRUE(Error::Wrap("x: %w", Error::FromErrno(ENOENT, "open f: No such file")).errnum() == ENOENT);
  EXPECT_TRUE(isNotExist(Error::Wrap("a: %w", Error::FromErrno(ENOENT, "gone"))));
  EXPECT_FALSE(isNotExist(Error::FromErrno(EACCES, "denied")));
  EXPECT_FALSE(Error());
}

TEST(Context, DeadlinesDeriveAndRelease) {
  auto root = Context::background();
  EXPECT_FALSE(root.deadline());
  auto outer = root.withTimeout(std::chrono::milliseconds(80));
  auto inner = outer.withTimeout(std::chrono::seconds(10));  // cannot outlive its parent
  ASSERT_TRUE(inner.deadline());
  EXPECT_LE(*inner.deadline(), *outer.deadline());
  EXPECT_FALSE(inner.sleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(inner.done());
  EXPECT_TRUE(inner.err().is(errDeadlineExceeded()));

  auto c = root.withCancel();
  auto child = c.withTimeout(std::chrono::seconds(10));
  std::thread t([&] { c.cancel(); });
  EXPECT_FALSE(child.sleepFor(std::chrono::seconds(5)));
  t.join();
  EXPECT_TRUE(child.err().is(errCanceled()));
  EXPECT_FALSE(root.done());
}

}  // namespace
}  // namespace velkor
