#pragma once
// Names whose lookup never gets an answer. In the test network namespace the
// name server (scripts/silent-name-server.py) takes every query for the silent
// zone, notes the name in a log and stays silent.
#include <chrono>
#include <string>
#include <string_view>

namespace orvalis::testing {

// Whether the silent name server of the test namespace runs.
bool silentNamesAvailable();
// A name of the silent zone that no other lookup of the run uses.
std::string silentName(std::string_view label);
// Waits until the name server has received a query for `name`.
bool silentNameQueried(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace orvalis::testing
