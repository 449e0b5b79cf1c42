// The console's routes for the home (codes/home.h): what it holds, the state
// the gateway keeps, and the presses, group presses, activities and resyncs
// that the gateway runs (its HOME commands, through the console's one
// connection to it).
#pragma once

#include <string>
#include <string_view>

namespace vweb {

class ConsoleServer;
class DaemonLink;

// POST paths these routes add (each body at most MAX_BODY).
inline constexpr std::string_view HOME_POST_PATHS[] = {"/api/home/press", "/api/home/group",
                                                       "/api/home/activity", "/api/home/resync"};

// home_path: the home file the daemon reads (../../data/home.xml beside the
// code databases).
void install_home(ConsoleServer &server, DaemonLink &link, const std::string &home_path);

}  // namespace vweb
