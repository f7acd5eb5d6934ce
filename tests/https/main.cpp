#include "support/trust_namespace.h"

int main(int argc, char** argv) { return quenlo::testing::RunTrustedTests(argc, argv); }
