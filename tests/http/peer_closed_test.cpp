#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/message.h"

namespace qel::http {
namespace {

TEST(RequestPeerClosedTest, SeesTheClientsEndButNotItsNextRequest) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Request request;
  EXPECT_FALSE(request.peer_closed());  // no socket at all
  request.socket_fd = fds[0];
  EXPECT_FALSE(request.peer_closed());
  ASSERT_EQ(::write(fds[1], "GET / HTTP/1.1\r\n", 16), 16);  // pipelined bytes are not an end
  EXPECT_FALSE(request.peer_closed());
  ::close(fds[1]);
  EXPECT_TRUE(request.peer_closed());
  ::close(fds[0]);
}

}  // namespace
}  // namespace qel::http
