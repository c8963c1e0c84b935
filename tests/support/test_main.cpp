// The entry of every test program: the installation's service addresses are
// aimed at a closed loopback port before any test runs, so a test that
// forgets to configure one fails fast instead of leaving this machine.
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  palvex::testing::aim_default_services_at_loopback();
  return RUN_ALL_TESTS();
}
