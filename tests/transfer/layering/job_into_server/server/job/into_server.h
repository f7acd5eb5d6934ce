// A stage reaching up into the server that owns the jobs: the layering check must refuse it.
#pragma once

#include "server/update_server.h"
