#include "api/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <optional>

namespace ingress {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected TCP socket on `io`, the other end kept open by the fixture.
class DeadlineTest : public ::testing::Test {
 protected:
  DeadlineTest() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), socket_(io_), peer_(io_) {
    peer_.connect(acceptor_.local_endpoint());
    acceptor_.accept(socket_);
  }

  // Runs the loop until the socket closes or `limit` passes; when it closed.
  std::optional<Clock::time_point> closedWithin(Clock::duration limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      io_.run_for(5ms);
      if (!socket_.is_open()) return Clock::now();
    }
    return std::nullopt;
  }

  asio::io_context io_;
  Acceptor acceptor_;
  Socket socket_;
  Socket peer_;
};

TEST_F(DeadlineTest, ClosesTheSocketWhenItPasses) {
  Deadline d(io_.get_executor(), socket_);
  // Read before the deadline is set, so the time measured is never shorter than its own.
  const auto set = Clock::now();
  d.after(50ms);
  const auto closed = closedWithin(5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_GE(*closed - set, 50ms);
}

TEST_F(DeadlineTest, TheLatestDeadlineCounts) {
  {
    Deadline d(io_.get_executor(), socket_);
    d.after(40ms);
    d.after(400ms);  // later: the armed timer finds it when it fires and waits on
    EXPECT_FALSE(closedWithin(200ms).has_value());
    d.after(20ms);  // earlier than the one waited for: re-armed
    EXPECT_TRUE(closedWithin(5s).has_value());
  }
}

TEST_F(DeadlineTest, NeverAndDestructionKeepTheSocketOpen) {
  {
    Deadline d(io_.get_executor(), socket_);
    d.after(20ms);
    d.never();
    EXPECT_FALSE(closedWithin(150ms).has_value());
    d.after(20ms);
  }  // its wait is still queued
  EXPECT_FALSE(closedWithin(150ms).has_value());
}

}  // namespace
}  // namespace ingress
