/*
 * Runs test work on a fresh thread that first moves into a new network namespace, brings up its
 * loopback and adds the public-looking addresses. Any exception from setup or work is carried back
 * and rethrown on the calling thread after the join.
 */
#include "testing/private_network.hpp"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "testing/process.hpp"

namespace testkit {

namespace {

void ip(const std::vector<std::string>& args) {
  const RunResult result = run_program("/usr/sbin/ip", args);
  if (result.exit_status != 0) throw std::runtime_error("ip failed: " + result.err);
}

void set_up() {
  // Namespaces belong to the thread: only this one (and what it starts) moves.
  if (::unshare(CLONE_NEWNET) != 0) {
    throw std::runtime_error(std::string("cannot make a network namespace: ") + std::strerror(errno));
  }
  ip({"link", "set", "lo", "up"});
  ip({"address", "add", kPublicV4 + "/32", "dev", "lo"});
  ip({"address", "add", kOtherPublicV4 + "/32", "dev", "lo"});
  // nodad skips duplicate address detection, so the IPv6 address can be bound at once instead of
  // staying tentative.
  ip({"-6", "address", "add", kPublicV6 + "/128", "dev", "lo", "nodad"});
}

}  // namespace

void in_private_network(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      set_up();
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  runner.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace testkit
