// The delta path reaching up into the bus hosting: the layering check must refuse it.
#pragma once

#include "server/bus/bus_host.h"
