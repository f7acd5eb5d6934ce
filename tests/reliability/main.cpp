// The reliability tests, or (with --fault-child) the child that one of them re-executes.
#include <gmock/gmock.h>

#include <string_view>

#include "downloads.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--fault-child") {
    return reliability::ChildMain(argc - 2, argv + 2);
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
