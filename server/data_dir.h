// The folder of the server's own files.
#pragma once

#include <string>

namespace zorvan {

// $XDG_DATA_HOME/Zorvan/ (an absolute XDG_DATA_HOME only), else ~/.local/share/Zorvan/; always
// ends in "/".
std::string DataDir();

}  // namespace zorvan
