// An include written from its own folder instead of the project root: the layering check must
// refuse it.
#include "delta/chunker.h"
