// A header of the https engine that reaches into the HTTP/1.0 engine: the layering check must
// refuse it, as the two engines share only common/.
#pragma once

#include "transfer/http10/transfer.h"
