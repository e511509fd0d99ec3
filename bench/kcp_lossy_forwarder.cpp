// The KCP tests' lossy UDP forwarder as a program, so the KCP benchmark can put the same
// deterministic loss between zarvex-client and the node and between the kcptun pair.
//
// Usage: kcp_lossy_forwarder <target ip> <target port> <drop one datagram in N, 0 = none>
// Prints "ready PORT" (where the client sends) and forwards until stdin closes.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "core/testing/lossy_forwarder.hpp"

namespace {

bool parse(std::string_view s, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  using zarvex::testing::LossyForwarder;
  std::uint64_t port = 0, one_in = 0;
  boost::system::error_code ec;
  auto ip = argc == 4 ? boost::asio::ip::make_address(argv[1], ec) : boost::asio::ip::address();
  if (argc != 4 || ec || !parse(argv[2], port) || port == 0 || port > 65535 ||
      !parse(argv[3], one_in)) {
    std::cerr << "usage: kcp_lossy_forwarder <target ip> <target port> <drop 1 in N, 0 = none>\n";
    return 2;
  }
  // The middle of each cycle, the same slot in both directions.
  LossyForwarder::DropRule drop = [one_in](int, std::uint64_t n) {
    return one_in > 0 && n % one_in == one_in / 2;
  };
  LossyForwarder fwd(boost::asio::ip::udp::endpoint(ip, static_cast<unsigned short>(port)),
                     std::move(drop));
  std::cout << "ready " << fwd.endpoint().port() << std::endl;
  for (int c; (c = std::getchar()) != EOF;) {
  }
  std::cout << "dropped " << fwd.dropped(0) << " " << fwd.dropped(1) << " passed "
            << fwd.passed(0) << " " << fwd.passed(1) << std::endl;
}
