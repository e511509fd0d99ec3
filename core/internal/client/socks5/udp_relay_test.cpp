#include "core/internal/client/socks5/udp_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <thread>

#include "core/internal/client/socks5/testing/fake_dns_provider.hpp"
#include "core/internal/client/socks5/testing/sockets.hpp"
#include "core/internal/client/socks5/testing/socks5_server.hpp"
#include "core/internal/dns/message.hpp"

namespace zarvex::socks5 {
namespace {

using namespace testing;
namespace asio = boost::asio;

Bytes frame(const Bytes& packet) {
  auto n = static_cast<std::uint32_t>(packet.size());
  return cat({{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)},
              packet});
}
// One frame from the node's side of the tunnel, or empty.
Bytes read_frame(const Fd& tunnel, std::chrono::milliseconds timeout = 5s) {
  Bytes head = tunnel.recv_exact(4, timeout);
  if (head.size() != 4) return {};
  std::size_t n = (std::size_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  return tunnel.recv_exact(n, timeout);
}

// A UDP association through the handler, with the test playing the node.
class UdpAssociation : public ::testing::Test {
 protected:
  // `named`: DST.ADDR and DST.PORT of the ASSOCIATE request (0.0.0.0:0 names none).
  void open(FakeDNSProviderPtr provider = nullptr, Bytes named = {0, 0, 0, 0, 0, 0}) {
    auto handler = std::make_shared<Handler>(node.fn(), nullptr, true);
    if (provider) handler->set_fake_dns(provider);
    server.emplace(handler);
    control = socks5_connect(server->port(), cat({{5, 3, 0, 1}, named}));
    Bytes reply = control.recv_exact(10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
    relay_port = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
    tunnel = node_side.accept();
    ASSERT_TRUE(tunnel);
    ASSERT_EQ(node.requests->size(), 1u);
    EXPECT_EQ((*node.requests)[0].command, 3);
  }

  TcpListener node_side;
  DialingConnect node{node_side.port()};
  std::optional<Socks5Server> server;
  Fd control;
  Fd tunnel;
  std::uint16_t relay_port = 0;
};

TEST_F(UdpAssociation, TheFirstSenderIsTheAssociationsAlone) {
  open();
  UdpSocket app, other;
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0x13, 0x88, 'o', 'n', 'e'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 9, 9, 9, 9, 0x13, 0x88, 'o', 'n', 'e'}));
  // A second program, even of the same user, is not served.
  other.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 7, 'x'}, relay_port);
  app.send_to({0, 0, 0, 3, 3, 'a', '.', 'b', 0, 7, 't', 'w', 'o'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 3, 3, 'a', '.', 'b', 0, 7, 't', 'w', 'o'}));
  // A fragment is dropped: the next frame the node sees is the one after it.
  app.send_to({0, 0, 1, 1, 9, 9, 9, 9, 0, 1, 'f'}, relay_port);
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'g'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 9, 9, 9, 9, 0, 1, 'g'}));

  // The node's frame arrives in two pieces; the fragment number is passed on.
  Bytes reply = frame({1, 2, 1, 9, 9, 9, 9, 0x13, 0x88, 'b', 'a', 'c', 'k'});
  tunnel.send_all(Bytes(reply.begin(), reply.begin() + 2));
  std::this_thread::sleep_for(20ms);
  tunnel.send_all(Bytes(reply.begin() + 2, reply.end()));
  EXPECT_EQ(app.recv(), (Bytes{0, 0, 2, 1, 9, 9, 9, 9, 0x13, 0x88, 'b', 'a', 'c', 'k'}));
  EXPECT_FALSE(other.recv(300ms));
}

TEST_F(UdpAssociation, OnlyTheAddressAndPortTheRequestNamed) {
  UdpSocket early, app;
  open(nullptr, {127, 0, 0, 1, std::uint8_t(app.port() >> 8), std::uint8_t(app.port())});
  // The first to send is not the one the request named.
  early.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'e'}, relay_port);
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'a'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 9, 9, 9, 9, 0, 1, 'a'}));
  tunnel.send_all(frame({1, 0, 1, 9, 9, 9, 9, 0, 1, 'r'}));
  EXPECT_EQ(app.recv(), (Bytes{0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'r'}));
  EXPECT_FALSE(early.recv(300ms));
}

TEST_F(UdpAssociation, ANamedAddressOtherThanTheClientsServesNoOne) {
  UdpSocket app;
  open(nullptr, {127, 0, 0, 2, std::uint8_t(app.port() >> 8), std::uint8_t(app.port())});
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'a'}, relay_port);
  EXPECT_TRUE(read_frame(tunnel, 300ms).empty());
}

TEST_F(UdpAssociation, DnsQueryOnPort53IsAnsweredLocally) {
  auto provider = std::make_shared<TestProvider>();
  provider->map("example.com", asio::ip::make_address("198.18.0.9"));
  open(provider);
  dns::Message q;
  q.header.id = 0x4242;
  q.header.rd = true;
  q.questions = {{"example.com.", dns::type::A, dns::kClassIN}};
  UdpSocket app;
  app.send_to(cat({{0, 0, 0, 1, 10, 0, 0, 53, 0, 53}, *dns::encode_message(q)}), relay_port);

  auto got = app.recv();
  ASSERT_TRUE(got);
  ASSERT_GT(got->size(), 10u);
  // From the server that was asked.
  EXPECT_EQ(Bytes(got->begin(), got->begin() + 10), (Bytes{0, 0, 0, 1, 10, 0, 0, 53, 0, 53}));
  auto reply = dns::parse_message(std::span(*got).subspan(10));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->header.id, 0x4242);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0], dns::a_record("example.com.", 3600, {198, 18, 0, 9}));

  // Nothing reached the node: its first frame is the next ordinary datagram.
  app.send_to({0, 0, 0, 1, 10, 0, 0, 53, 0, 54, 'x'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 10, 0, 0, 53, 0, 54, 'x'}));
}

TEST_F(UdpAssociation, OversizedFrameEndsOnlyTheDownstreamTask) {
  open();
  UdpSocket app;
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'a'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 9, 9, 9, 9, 0, 1, 'a'}));
  tunnel.send_all(Bytes{0, 1, 0, 0});  // 65536
  tunnel.send_all(frame({1, 0, 1, 9, 9, 9, 9, 0, 1, 'z'}));
  EXPECT_FALSE(app.recv(300ms));
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'b'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 9, 9, 9, 9, 0, 1, 'b'}));
}

TEST_F(UdpAssociation, LargestFrameIsDelivered) {
  open();
  UdpSocket app;
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 9, 9, 9, 9, 0, 1}));
  // 65535 bytes in all; the datagram to the application is one byte longer, still sendable
  // only up to the loopback limit, so use a payload that fits a UDP datagram.
  Bytes packet = cat({{1, 0, 1, 9, 9, 9, 9, 0, 1}, Bytes(65000, 0x5A)});
  tunnel.send_all(frame(packet));
  auto got = app.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10u + 65000u);
}

TEST_F(UdpAssociation, SilentControlKeepsTheRelayAndItsCloseEndsTheTunnel) {
  open();
  UdpSocket app;
  control.send_all("ignored bytes");
  std::this_thread::sleep_for(1500ms);
  app.send_to({0, 0, 0, 1, 9, 9, 9, 9, 0, 1, 'k'}, relay_port);
  EXPECT_EQ(read_frame(tunnel), (Bytes{1, 0, 1, 9, 9, 9, 9, 0, 1, 'k'}));
  EXPECT_FALSE(server->next_result(10ms));

  control.close();
  EXPECT_TRUE(tunnel.sees_end());
  auto r = server->next_result();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().text();
}

}  // namespace
}  // namespace zarvex::socks5
