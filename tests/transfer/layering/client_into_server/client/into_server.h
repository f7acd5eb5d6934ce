// zorvan-update reaching into the server: the layering check must refuse it, as the client
// shares only base/ with the server.
#pragma once

#include "server/update_server.h"
