/*
 * Runs the linked tests inside RunInTrustNamespace and returns its result.
 */
#include <gmock/gmock.h>

#include "support/trust_namespace.h"

int main(int argc, char** argv) {
  return quenlo::testing::RunInTrustNamespace(argc, argv, [&] {
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
  });
}
