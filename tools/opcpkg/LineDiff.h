// A line diff of two texts, shown the way `diff -u` shows it.
#pragma once

#include <string>
#include <vector>

namespace opcpkg {

// The texts split into lines, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

// The hunks that turn before into after, each with up to context
// unchanged lines around its changes: "@@ -a,b +c,d @@" then lines marked
// ' ', '-' or '+'. Empty when the texts have the same lines.
std::string unifiedDiff(const std::vector<std::string>& before, const std::vector<std::string>& after,
                        std::size_t context = 3);

} // namespace opcpkg
