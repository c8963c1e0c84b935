// The main window as the desk creates it, and what a close request does.
#include <gtest/gtest.h>

#include "fakes/command_desk.h"
#include "lib.h"
#include "platform/app_context.h"
#include "platform/window.h"
#include "platform/window_close.h"
#include "web_view_harness.h"

namespace palvex::platform {
namespace {

// Gives each test a registered application and destroys a window that is left over. When SetUp
// skips for want of a display, window_ stays null and TearDown does nothing.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // One application for the whole program: an application registers once.
    static GtkApplication* app = [] {
      // A non-unique application does not hand over to another running instance with the same id,
      // so parallel test runs do not disturb one another.
      GtkApplication* made = gtk_application_new("com.palvex.system.windowtest", G_APPLICATION_NON_UNIQUE);
      g_application_register(G_APPLICATION(made), nullptr, nullptr);
      return made;
    }();
    app_ = app;
    ASSERT_TRUE(g_application_get_is_registered(G_APPLICATION(app_)));
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  void create(const WindowOptions& options) {
    window_ = create_main_window(app_, app_context(), options, nullptr);
    ASSERT_NE(window_, nullptr);
    // GObject sets window_ to null when the window is finalized. TearDown and the close test
    // depend on this to tell a destroyed window from a live one.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    testing::spin_for(200);
  }

  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
};

TEST_F(WindowTest, IsTheWindowMainWithItsSizesIconAndNoInspector) {
  create(WindowOptions{});
  EXPECT_EQ(main_window(), window_);
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(window_)), "main");
  EXPECT_STREQ(gtk_window_get_title(window_), "Palvex System");
  int width = 0, height = 0;
  // This is the size asked for at creation; the size the window really has is read further down
  // with gtk_window_get_size.
  gtk_window_get_default_size(window_, &width, &height);
  EXPECT_EQ(width, 1360);
  EXPECT_EQ(height, 880);
  EXPECT_TRUE(gtk_window_get_resizable(window_));
  EXPECT_TRUE(gtk_window_get_decorated(window_));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_)));

  // Made smaller than the minimum, it stops there.
  gtk_window_resize(window_, 800, 600);
  // A resize takes effect through the main loop, so reading the size straight away could still
  // give the old one. The request of 800 by 600 has to end at 1100 by 720.
  testing::spin_for(300);
  gtk_window_get_size(window_, &width, &height);
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 720);

  GList* icons = gtk_window_get_default_icon_list();
  std::vector<int> sizes;
  for (GList* i = icons; i; i = i->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
  // Frees the list alone; the pixbufs in it belong to GTK.
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));

  WebKitWebView* view = main_web_view();
  ASSERT_NE(view, nullptr);
  // With default options neither the inspector nor a driver may get in. The next test covers the
  // same two automation checks with the switch on.
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(view));
  EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view)));
}

TEST_F(WindowTest, OnlyTheAutomationSwitchLetsADriverIn) {
  WindowOptions options;
  // Set before create(), since the options are read when the window is made.
  options.automation = true;
  create(options);
  WebKitWebView* view = main_web_view();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(webkit_web_view_is_controlled_by_automation(view));
  EXPECT_TRUE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view)));
}

TEST_F(WindowTest, ACloseRequestClosesHidesOrMinimises) {
  // Each pass makes its own window and leaves none behind, so the passes do not affect one
  // another.
  for (CloseAction action : {CloseAction::Hide, CloseAction::Minimize, CloseAction::Close}) {
    create(WindowOptions{});
    handle_close_requests(window_, [action] { return action; });
    // The close request is delivered from the main loop, not inside this call, so the result can
    // be checked after the spin.
    gtk_window_close(window_);
    testing::spin_for(200);
    switch (action) {
      case CloseAction::Hide:
        ASSERT_NE(window_, nullptr);
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window_)));
        // The tray's "Show" brings it back.
        show_main_window();
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_)));
        break;
      case CloseAction::Minimize:
        ASSERT_NE(window_, nullptr);
        // Minimising does not clear a widget's visible flag. This tells the case apart from Hide,
        // where the flag is false.
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window_)));
        break;
      case CloseAction::Close:
        // Null here comes from the weak pointer, so it shows that the window was really destroyed
        // and not merely hidden.
        EXPECT_EQ(window_, nullptr);
        EXPECT_EQ(main_window(), nullptr);
        break;
    }
    // After Hide and Minimize the window still exists and must go before the next pass. After
    // Close the pointer is already null.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

TEST(CloseActionTest, FollowsTheSettingAndNeverHidesWithoutATray) {
  // The exact texts "1" and "true" turn the setting on; "TRUE", "yes", an empty text and a missing
  // row all mean Close. When it is on, the tray decides: "1" gives Hide with a tray and Minimize
  // without, as a hidden window could not be brought back from a tray that is not there.
  struct Case {
    const char* stored;  // null: no row
    CloseAction with_tray;
    CloseAction without_tray;
  } cases[] = {
      {"1", CloseAction::Hide, CloseAction::Minimize},    {"true", CloseAction::Hide, CloseAction::Minimize},
      {"0", CloseAction::Close, CloseAction::Close},      {"false", CloseAction::Close, CloseAction::Close},
      {"yes", CloseAction::Close, CloseAction::Close},    {"", CloseAction::Close, CloseAction::Close},
      {"TRUE", CloseAction::Close, CloseAction::Close},   {nullptr, CloseAction::Close, CloseAction::Close},
  };
  // A fresh desk for each case keeps a stored or deleted row from reaching the next one.
  for (const Case& c : cases) {
    fakes::CommandDesk desk;
    if (c.stored) {
      desk.set_setting("minimize_to_tray", c.stored);
    } else {
      desk.exec("DELETE FROM settings WHERE key = 'minimize_to_tray'");
    }
    const char* label = c.stored ? c.stored : "(no row)";
    EXPECT_EQ(main_window_close_action(desk.state(), true), c.with_tray) << label;
    EXPECT_EQ(main_window_close_action(desk.state(), false), c.without_tray) << label;
  }
  // Before start-up has registered the state: kept open.
  EXPECT_EQ(main_window_close_action(nullptr, true), CloseAction::Hide);
  // A null state gives the same pair of answers as a stored "1".
  EXPECT_EQ(main_window_close_action(nullptr, false), CloseAction::Minimize);
}

}  // namespace
}  // namespace palvex::platform
