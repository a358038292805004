#pragma once
// A stand-in portal of the tests (a Python script on the test's private session bus, sharing
// portal_standin_bus.py), started for one test and ended by its PID; driven through its
// org.dorvex.PortalStandIn interface, answered while the main loop runs (the code under test
// answers the stand-in from that loop too).
#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace dorvex::test {

class PortalStandIn {
 public:
  PortalStandIn(const std::string& script, const std::vector<std::string>& flags);
  ~PortalStandIn();
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  // A method of the stand-in's control interface; its reply (the caller's), or null.
  GVariant* call(const char* method, GVariant* params = nullptr);
  // What Calls() answers: the portal calls so far, in order.
  std::vector<std::string> calls();

 private:
  GPid pid_ = 0;
  GDBusConnection* bus_ = nullptr;
};

}  // namespace dorvex::test
