// The Linux layer of the Local Network flow: callable any number of times,
// and the UDP socket other modules use to learn their own address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "local_network/local_network.h"

namespace palvex::local_network {
namespace {

TEST(LocalNetwork, RequestsAndPaneAreHarmlessToRepeat) {
  request_local_network_permission();
  request_local_network_permission();
  open_local_network_pane();
  open_local_network_pane();
}

TEST(LocalNetwork, BindAnyUdpGivesABoundIpv4Socket) {
  auto socket = bind_any_udp();
  ASSERT_TRUE(socket.ok()) << socket.error().detail;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(local.sin_family, AF_INET);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_NE(local.sin_port, 0);
  int type = 0;
  length = sizeof type;
  ASSERT_EQ(getsockopt(socket->fd(), SOL_SOCKET, SO_TYPE, &type, &length), 0);
  EXPECT_EQ(type, SOCK_DGRAM);
}

}  // namespace
}  // namespace palvex::local_network
