// The tray's menu and handlers through the layer, and whether the tray is
// created with and without a tray host on the session bus.
#include "platform/tray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/session_bus.h"
#include "private_bus.h"
#include "support/child_checks.h"
#include "support/test_support.h"
#include "web_view_harness.h"

namespace palvex::platform {
namespace {

// Sets or removes an environment variable for the scope.
class ScopedEnv {
 public:
  // Copies the old value before changing it, because setenv and unsetenv may invalidate the
  // pointer getenv returned. A null value removes the variable instead of setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the scope; the tests here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct Recorded {
  std::vector<std::string> calls;
  // The callbacks capture this object, so it must outlive whatever holds the returned actions.
  TrayActions actions() {
    return {[this] { calls.push_back("show"); }, [this] { calls.push_back("local_network"); },
            [this] { calls.push_back("quit"); }};
  }
};

TEST(TrayMenuTest, HasTheThreeItemsInOrderAndEachRunsItsAction) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Recorded recorded;
  GtkMenu* menu = build_tray_menu(recorded.actions());
  // A new widget has a floating reference. Sinking it makes the test an owner, which the unref
  // further down gives back.
  g_object_ref_sink(menu);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::pair<std::string, std::string>> seen;
  for (GList* i = items; i; i = i->next) {
    ASSERT_TRUE(GTK_IS_MENU_ITEM(i->data)) << "no separators";
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(i->data), "palvex-item-id"));
    seen.emplace_back(id ? id : "", gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(i->data)));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"show", "Show Palvex System"},
                                                                    {"local_network", "Allow Local Network\u2026"},
                                                                    {"quit", "Quit Palvex System"}}));
  // Activates from last to first, so the recorded order has to come out reversed. A menu that ran
  // its actions by position in a fixed sequence would not pass.
  for (GList* i = g_list_last(items); i; i = i->prev) gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
  g_list_free(items);
  EXPECT_EQ(recorded.calls, (std::vector<std::string>{"quit", "local_network", "show"}));
  g_object_unref(menu);

  recorded.calls.clear();
  // Ids are compared exactly: "Show" differs from "show" in case alone and must run nothing, as
  // must an empty or unknown id.
  on_tray_menu_event(recorded.actions(), "Show");
  on_tray_menu_event(recorded.actions(), "");
  on_tray_menu_event(recorded.actions(), "settings");
  EXPECT_TRUE(recorded.calls.empty());
}

TEST(TrayHostTest, WithoutASessionBusThereIsNoTray) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testing::TempDir runtime;
  // Removing the address is not enough, since a D-Bus client can fall back to a socket in the
  // runtime folder. An empty folder closes that path too.
  ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().c_str());
  Status host = check_tray_host();
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().detail, "no session bus");
}

// Runs inside a child process. The address variable is set before the first connection is made,
// and locals are destroyed in reverse, so the environment is restored before the daemon is
// stopped.
void tray_on_a_private_bus() {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());

  Recorded recorded;
  testing::TempDir icons;
  // The bus is up but nobody owns the watcher name yet, so this must fail and leave no tray
  // behind.
  Status missing = create_tray(AppHandle(), recorded.actions(), icons.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().detail, "no StatusNotifierWatcher on the session bus");
  EXPECT_FALSE(tray_created());

  // A tray host appears.
  GDBusConnection* host = connect_session_bus();
  ASSERT_NE(host, nullptr);
  bool owned = false;
  guint owner = g_bus_own_name_on_connection(
      host, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; }, nullptr, &owned,
      nullptr);
  // The name is acquired asynchronously: the callback sets the flag from the main loop, so
  // creating the tray before this wait could still find no host.
  ASSERT_TRUE(testing::spin_until(owned, 30));
  Status made = create_tray(AppHandle(), recorded.actions(), icons.path());
  EXPECT_TRUE(made.ok()) << made.error().detail;
  EXPECT_TRUE(tray_created());
  EXPECT_TRUE(std::filesystem::exists(icons.path() / "palvex-system.png"));
  testing::spin_for(200);
  g_bus_unown_name(owner);
  g_object_unref(host);
}

TEST(TrayHostTest, OnlyAStatusNotifierWatcherOnTheBusMakesTheTray) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
  // Both checks run in the parent, so a skip is reported by this test and not lost in the child.
  if (!testing::PrivateBus::daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  // The toolkit's shared bus connection ends the process when its bus goes.
  testing::in_child_process(tray_on_a_private_bus);
}

}  // namespace
}  // namespace palvex::platform
