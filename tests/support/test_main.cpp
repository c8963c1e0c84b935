// The entry of every test program: the installation's service addresses are
// aimed at a closed loopback port before any test runs, so a test that
// forgets to configure one fails fast instead of leaving this machine.
#include <gtest/gtest.h>

#include "db/default_settings.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  palvex::db::override_default_service_urls("http://127.0.0.1:9/backend/api/v1/terminal", "http://127.0.0.1:9");
  return RUN_ALL_TESTS();
}
