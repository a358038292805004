/*
 * Runs a Python script as a child process for the length of one test and talks to it over the
 * session bus. The constructor waits for the script's first output before connecting, so calls
 * made afterwards find it listening. Each call is sent asynchronously and the default main loop
 * runs until the answer arrives; the destructor stops the child and collects it.
 */
#include "test_support/portal_standin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "test_support/glib_loop.h"

namespace dorvex::test {

PortalStandIn::PortalStandIn(const std::string& script, const std::vector<std::string>& flags) {
  std::vector<std::string> args{"/usr/bin/python3", script};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out = -1;
  // With this flag GLib leaves the child to be collected by waitpid in the destructor.
  EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                       nullptr, nullptr, &pid_, nullptr, &out, nullptr, nullptr));
  // "ready" once it owns the portal's name.
  char buf[16] = {};
  EXPECT_GT(read(out, buf, sizeof buf - 1), 0);
  close(out);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

PortalStandIn::~PortalStandIn() {
  if (bus_ != nullptr) g_object_unref(bus_);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  g_spawn_close_pid(pid_);
}

GVariant* PortalStandIn::call(const char* method, GVariant* params) {
  struct Answer {
    bool done = false;
    GVariant* reply = nullptr;
  } answer;
  // The bus call gives up after 10,000 ms, before the loop's 15 seconds, so a timeout also comes
  // through the callback, as a null reply.
  g_dbus_connection_call(
      bus_, "org.freedesktop.portal.Desktop", "/org/dorvex/standin", "org.dorvex.PortalStandIn",
      method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& a = *static_cast<Answer*>(data);
        a.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        a.done = true;
      },
      &answer);
  EXPECT_TRUE(run_loop_until([&] { return answer.done; }, std::chrono::seconds(15))) << method;
  return answer.reply;
}

std::vector<std::string> PortalStandIn::calls() {
  std::vector<std::string> out;
  if (GVariant* reply = call("Calls")) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // "&s" lends a pointer into the reply, so each string is copied before the reply is released.
    for (const gchar* c = nullptr; g_variant_iter_next(iter, "&s", &c);) out.emplace_back(c);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  return out;
}

}  // namespace dorvex::test
