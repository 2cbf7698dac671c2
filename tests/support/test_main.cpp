// Test entry point shared by the test programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
#ifdef _WIN32
  // A Windows process takes its zone from the system (under Wine: from the
  // Unix TZ); a TZ variable would make the runtime parse it in its own way.
  _putenv("TZ=");
  _tzset();
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
