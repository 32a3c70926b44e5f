// The web interface as the HTTP core serves it: the shell and shared kit of
// this folder and every area's pages from its internal/<area>/ui/, gathered
// at build time into one tree. A page of an area is
// internal/<area>/ui/page-<name>.js (and .css), served as /static/page-<name>.js.
#pragma once

#include "internal/server/core.h"

namespace orvanel::web {

// The page ("index.html") and the lookup of the tree by name.
server::UI Interface();

}  // namespace orvanel::web
