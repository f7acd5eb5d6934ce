// What the programs share: the descriptor type's ownership on a move, and the result type's
// value and error sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace {

// Opens real descriptors on /dev/null and asks the kernel through F_GETFD whether a number is
// still open, so ownership is judged by what was closed and not by what the wrapper reports, then
// checks the result type's two sides without touching files.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, MoveAssignmentClosesWhatItHeldAndTakesTheOther) {
  base::UniqueFd first = base::OpenFile("/dev/null", O_RDONLY);
  base::UniqueFd second = base::OpenFile("/dev/null", O_RDONLY);
  ASSERT_TRUE(first && second);
  // The raw numbers are kept before the move, as afterwards no object can name the descriptor that
  // was closed.
  const int firstFd = first.Get();
  const int secondFd = second.Get();

  first = std::move(second);
  EXPECT_FALSE(IsOpen(firstFd));
  EXPECT_EQ(first.Get(), secondFd);
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move): a moved-from descriptor holds none

  // Moves the object onto itself: an assignment that closed its own descriptor before taking the
  // other's would leave secondFd closed.
  base::UniqueFd& self = first;
  first = std::move(self);
  EXPECT_TRUE(IsOpen(secondFd));
}

TEST(UniqueFd, ReleaseGivesUpAndResetCloses) {
  base::UniqueFd fd = base::OpenFile("/dev/null", O_RDONLY);
  const int raw = fd.Release();
  EXPECT_FALSE(fd);
  EXPECT_TRUE(IsOpen(raw));
  // Hands ownership back, so that the empty Reset next has something to close.
  fd.Reset(raw);
  fd.Reset();
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_FALSE(base::OpenFile("/nonexistent/file", O_RDONLY));
}

TEST(Result, HoldsAValueOrAnError) {
  zorvan::Result<std::unique_ptr<std::string>> value = std::make_unique<std::string>("kept");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, "kept");
  EXPECT_NE(value->get(), nullptr);
  std::unique_ptr<std::string> taken = std::move(value).value();  // a move-only value leaves whole
  EXPECT_EQ(*taken, "kept");

  // Without a text of its own the error takes the one for its number; a second argument, as below,
  // replaces it.
  const zorvan::Result<int> failed = zorvan::MakeError(zorvan::kSubscriptOutOfRange);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().number, 9);
  EXPECT_EQ(failed.error().text, "Subscript out of range");

  const zorvan::Status done;
  EXPECT_TRUE(done);
  const zorvan::Status refused = zorvan::MakeError(zorvan::kFileAccess, "cannot write");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "cannot write");
}

}  // namespace
