// The guide for AI agents that "kalmet agents" prints.
#pragma once

namespace kalmet {

/// The guide, Markdown in plain ASCII, 170 lines, each ended by a line feed.
extern const char kAgentsGuide[];

}  // namespace kalmet
