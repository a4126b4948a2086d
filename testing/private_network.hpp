// A network of the test's own: a fresh network namespace whose only device is
// its loopback, carrying public-looking addresses. Servers on those addresses
// pass the agent's public-address checks, while no packet can leave the machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testkit {

// Addresses on the private network's loopback, each in the media server's certificate.
inline const std::string kPublicV4 = "100.128.0.10";
inline const std::string kOtherPublicV4 = "100.128.0.11";
inline const std::string kPublicV6 = "2a00:ffff::10";

// Runs `work` on a thread of its own inside a new network namespace (loopback
// up, the three addresses above added); every socket it or the threads it
// starts open belongs to that namespace. Needs root (CAP_SYS_ADMIN and
// CAP_NET_ADMIN); throws std::runtime_error when the namespace cannot be made.
// An exception `work` throws is rethrown here.
void in_private_network(const std::function<void()>& work);

}  // namespace testkit
