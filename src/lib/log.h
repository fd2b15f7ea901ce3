// The program's own lines: information on standard output, failures on standard error.
#pragma once

#include <functional>
#include <string>

namespace quill::log {

enum class Level { Info, Error };

// Gets one whole line without its newline. Calls never overlap, so a sink needs no lock.
using Sink = std::function<void(Level level, const std::string& line)>;

void info(const std::string& line);
void error(const std::string& line);

// Installs `sink` (empty: the standard streams) and returns the sink it replaced.
Sink set_sink(Sink sink);

} // namespace quill::log
