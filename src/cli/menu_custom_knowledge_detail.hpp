#pragma once
// What the custom-knowledge menu's two files share: console lines, numbers as the user types
// them and the vector update of a written note.

#include "utils/awaitable.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirawen::brain {
class AgentBrain;
}

namespace mirawen::cli {

// Prints the line in the colour of its "[OK]", "[WARN]", "[ERROR]" or "[INFO]" mark.
void say(std::string_view line);
void print_box(const std::vector<std::string>& lines);
// `piece` repeated `width` times.
std::string rule(std::size_t width, std::string_view piece);
// A whole number with an optional sign, blanks around it allowed; nothing otherwise.
std::optional<long long> parse_int(std::string_view text);

// The failure text of a model call that gave no reply.
inline constexpr std::string_view kEmptyReply = "AI 返回为空";

// Updates the note in the agent's vector search when it has one; `report` prints the outcome.
// Never throws for a failed update.
awaitable<void> update_vector_index(brain::AgentBrain& agent, const std::filesystem::path& note, bool report);

}  // namespace mirawen::cli
